// The desktop's notification service for tests of whole programs: serves
// org.freedesktop.Notifications on the session bus of DBUS_SESSION_BUS_ADDRESS, says "ready"
// once it holds the name, then one line per notice on standard output:
//   notice urgency=2 timeout=3000 summary=Pulsefold [Office] body=Printer OFFLINE
#include <QCoreApplication>
#include <QDBusConnection>
#include <cstdio>

#include "fake_notifications.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  pulsefold::FakeNotifications service({QStringLiteral("body")});
  service.onNotice = [](const pulsefold::Received& r) {
    std::printf("notice urgency=%d timeout=%d summary=%s body=%s\n",
                r.hints.value(QStringLiteral("urgency")).toInt(), r.timeout,
                r.summary.toUtf8().constData(), r.body.toUtf8().constData());
    std::fflush(stdout);
  };
  if (!service.Serve(QDBusConnection::sessionBus())) {
    std::fprintf(stderr, "notification_double: cannot serve on the session bus\n");
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  return app.exec();
}
