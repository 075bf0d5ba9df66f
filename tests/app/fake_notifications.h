// A stand-in for the desktop's notification service (org.freedesktop.Notifications): it keeps
// every notice it is given.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <vector>

namespace pulsefold {

struct Received {
  QString appName;
  uint replacesId;
  QString icon, summary, body;
  QVariantMap hints;
  int timeout;
};

class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit FakeNotifications(QStringList caps) : caps_(std::move(caps)) {}
  std::vector<Received> got;
  std::function<void(const Received&)> onNotice;

  // Serves on `bus`; false when the object or the name cannot be had.
  bool Serve(QDBusConnection bus) {
    return bus.registerObject("/org/freedesktop/Notifications", this,
                              QDBusConnection::ExportAllSlots) &&
           bus.registerService("org.freedesktop.Notifications");
  }

 public slots:
  QStringList GetCapabilities() { return caps_; }
  uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
              const QString& body, const QStringList&, const QVariantMap& hints, int timeout) {
    got.push_back({appName, replacesId, icon, summary, body, hints, timeout});
    if (onNotice) onNotice(got.back());
    return replacesId != 0 ? replacesId : nextId_++;
  }

 private:
  QStringList caps_;
  uint nextId_ = 100;
};

}  // namespace pulsefold
