// The pictures of the windows and the tray icon, drawn once from the SVG resources.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <array>

#include "ring/ports.h"

namespace pulsefold {

enum class Picture {
  ComputerCableRight,  // the active master, the cable leaving it to the right
  ComputerCableLeft,   // the next master, the cable entering it from the left
  Cable,
  On,   // a computer with a tick
  Off,  // a computer crossed out
  Logo,
};

class IconStore {
 public:
  // Needs the application object.
  static const IconStore& Get();

  const QPixmap& Tray(TrayImage image) const { return tray_[static_cast<std::size_t>(image)]; }
  const QIcon& TrayIcon(TrayImage image) const {
    return trayIcons_[static_cast<std::size_t>(image)];
  }
  const QPixmap& Of(Picture p) const { return pictures_[static_cast<std::size_t>(p)]; }

 private:
  IconStore();
  std::array<QPixmap, 8> tray_;
  std::array<QIcon, 8> trayIcons_;
  std::array<QPixmap, 6> pictures_;
};

}  // namespace pulsefold
