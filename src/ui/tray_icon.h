// The notification-area icon: its tip, its picture and its mouse events.
#pragma once

#include <QObject>
#include <QString>
#include <string>

#include "ring/ports.h"

class QMenu;
class QSystemTrayIcon;

namespace pulsefold {

inline constexpr int kMaxTipLength = 62;

// "HeartBeat [" + net name + "]", or "Pulsefold Heartbeat" without a net name; at most 62
// characters, ending at a zero byte as the shell's tip field does.
QString TrayTipText(const std::string& netName);

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  TrayIcon(QMenu* menu, QObject* parent);

  void Add(const std::string& netName);    // shows imgNormal with the tip
  void Retip(const std::string& netName);  // a reload's net name, once added
  void Remove();
  void Set(TrayImage image);  // changes nothing before Add or after Remove

  bool Added() const { return added_; }
  // Added, and a notification area is there to show it.
  bool Shown() const;
  TrayImage Image() const { return image_; }
  const QString& Tip() const { return tip_; }
  QSystemTrayIcon* icon() const { return icon_; }

 signals:
  void doubleClicked();

 private:
  QSystemTrayIcon* icon_;
  TrayImage image_ = TrayImage::Normal;
  QString tip_;
  bool added_ = false;
};

}  // namespace pulsefold
