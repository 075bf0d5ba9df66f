// Notices through the desktop's notification service (org.freedesktop.Notifications on the
// session bus), for sessions where the status pop-up cannot place itself (Wayland without
// XWayland), or where the user asks for them (--desktop-notices). A red notice (a host gone
// offline) is critical, the others normal.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "ring/ports.h"

namespace pulsefold {

class DesktopNotifier : public QObject {
 public:
  // On the session bus.
  explicit DesktopNotifier(QObject* parent = nullptr);
  // On the named QDBusConnection (tests use a private bus).
  DesktopNotifier(const QString& connectionName, QObject* parent);
  ~DesktopNotifier() override;

  // True when a notification service runs on the bus or the bus can start one.
  bool Available() const;

  // Shows `text` under `title` for `timeoutMs` (0 or less: the service's own time). Each notice
  // replaces the one before, as the pop-up shows one at a time. The text is shown as plain
  // text, never as markup. Never blocks: the call goes out asynchronously, and a notice that
  // comes while one is still on its way replaces it.
  void Notify(Color color, const QString& title, const QString& text, int timeoutMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pulsefold
