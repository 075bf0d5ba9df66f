// Notices through the desktop's notification service (org.freedesktop.Notifications on the
// session bus), for sessions where the status pop-up cannot place itself (Wayland without
// XWayland), or where the user asks for them (--desktop-notices). A red notice (a host gone
// offline) is critical, the others normal.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "ring/ports.h"
#include "ring/ring_list.h"

namespace pulsefold::auth {
enum class CheckStatus;
}

namespace pulsefold {

// The System Log's line for a peer whose datagrams a keyed node ignores, by its display name:
// "Ignored : Bravo, no ring key".
std::string IgnoredPeerLine(const AliasTable& aliases, const std::string& sender,
                            auth::CheckStatus reason);

class DesktopNotifier : public QObject {
 public:
  // On the session bus.
  explicit DesktopNotifier(QObject* parent = nullptr);
  // On the named QDBusConnection (tests use a private bus).
  DesktopNotifier(const QString& connectionName, QObject* parent);
  ~DesktopNotifier() override;

  // True when a notification service runs on the bus or the bus can start one.
  bool Available() const;

  // Shows `text` under `title` for `timeoutMs` (0 or less: the service's own time); a host
  // gone offline (red) stays until the user closes it where the service keeps notifications
  // (its "persistence" capability). A notice replaces only the earlier one of its `subject`
  // (the host it is about), so the others stay in the service's history. The text is shown
  // as plain text, never as markup. Never blocks: one call goes out at a time, asynchronously;
  // of the notices that wait meanwhile only the latest of each subject is kept.
  void Notify(Color color, const QString& title, const QString& text, int timeoutMs,
              const QString& subject = QString());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pulsefold
