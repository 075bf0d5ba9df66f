// DesktopNotifier against a stand-in notification service on a private session bus.
#include "app/desktop/desktop_notify.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <vector>

#include "fake_notifications.h"

namespace pulsefold {
namespace {

// A private dbus-daemon with a client connection for the notifier and one for the service.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
    bus_.start(daemon, {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus_.waitForStarted(5000));
    QDeadlineTimer deadline(5000);
    while (!bus_.canReadLine() && !deadline.hasExpired()) bus_.waitForReadyRead(100);
    const QString address = QString::fromUtf8(bus_.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());
    client_ = QDBusConnection::connectToBus(address, "notifier");
    server_ = QDBusConnection::connectToBus(address, "service");
    ASSERT_TRUE(client_.isConnected());
    ASSERT_TRUE(server_.isConnected());
  }
  void TearDown() override {
    notifier_.reset();
    QDBusConnection::disconnectFromBus("notifier");
    QDBusConnection::disconnectFromBus("service");
    if (bus_.state() != QProcess::NotRunning) {
      bus_.terminate();
      if (!bus_.waitForFinished(3000)) bus_.kill();
    }
  }

  void Serve(FakeNotifications* fake) { ASSERT_TRUE(fake->Serve(server_)); }
  DesktopNotifier& Notifier() {
    if (!notifier_) notifier_ = std::make_unique<DesktopNotifier>("notifier", nullptr);
    return *notifier_;
  }
  // Runs the event loop until `done` holds, for at most five seconds.
  static bool WaitFor(const std::function<bool()>& done) {
    QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
  }

 private:
  QProcess bus_;
  QDBusConnection client_{QString()};
  QDBusConnection server_{QString()};
  std::unique_ptr<DesktopNotifier> notifier_;
};

TEST_F(PrivateBus, AvailableOnlyWhenAServiceIsThere) {
  EXPECT_FALSE(Notifier().Available());
  FakeNotifications fake({"body"});
  Serve(&fake);
  EXPECT_TRUE(Notifier().Available());
}

TEST_F(PrivateBus, NetworkTextNeverReachesAMarkupServiceAsMarkup) {
  FakeNotifications fake({"body", "body-markup"});
  Serve(&fake);
  Notifier().Notify(Color::Red, "Pulsefold [Office]", "Broken : <b>x</b> & <img src=y>", 3000);
  ASSERT_TRUE(WaitFor([&] { return fake.got.size() == 1; }));
  const Received& r = fake.got[0];
  EXPECT_EQ(r.body, "Broken : &lt;b&gt;x&lt;/b&gt; &amp; &lt;img src=y&gt;");
  EXPECT_EQ(r.summary, "Pulsefold [Office]");  // the summary is never markup
  EXPECT_EQ(r.appName, "Pulsefold");
  EXPECT_EQ(r.icon, "pulsefold");
  EXPECT_EQ(r.timeout, 3000);
  EXPECT_EQ(r.hints.value("category").toString(), "network.disconnected");
  EXPECT_EQ(r.hints.value("desktop-entry").toString(), "pulsefold");
  EXPECT_EQ(r.hints.value("urgency").toInt(), 2);  // offline: critical
}

TEST_F(PrivateBus, PlainTextServiceGetsTheTextAsItIs) {
  FakeNotifications fake({"body"});
  Serve(&fake);
  Notifier().Notify(Color::Lime, "t", "first", 1000);
  ASSERT_TRUE(WaitFor([&] { return fake.got.size() == 1; }));
  // By now the service has answered which body it renders.
  Notifier().Notify(Color::Lime, "t", "Connected : a<b>&c", 0);
  ASSERT_TRUE(WaitFor([&] { return fake.got.size() == 2; }));
  EXPECT_EQ(fake.got[1].body, "Connected : a<b>&c");
  EXPECT_EQ(fake.got[1].timeout, -1);  // no time of its own: the service's default
  EXPECT_EQ(fake.got[1].hints.value("category").toString(), "network.connected");
  EXPECT_EQ(fake.got[1].hints.value("urgency").toInt(), 1);  // online: normal
}

TEST_F(PrivateBus, EachNoticeReplacesTheOneBeforeAndOnlyTheLatestWaiting) {
  FakeNotifications fake({"body"});
  Serve(&fake);
  // Three notices in one go: the first goes out, the third replaces the second while the first
  // is on its way.
  Notifier().Notify(Color::Red, "t", "one", 3000);
  Notifier().Notify(Color::Red, "t", "two", 3000);
  Notifier().Notify(Color::Yellow, "t", "three", 3000);
  ASSERT_TRUE(WaitFor([&] { return fake.got.size() == 2; }));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  ASSERT_EQ(fake.got.size(), 2u);
  EXPECT_EQ(fake.got[0].body, "one");
  EXPECT_EQ(fake.got[0].replacesId, 0u);
  EXPECT_EQ(fake.got[1].body, "three");
  EXPECT_EQ(fake.got[1].replacesId, 100u);
  EXPECT_EQ(fake.got[1].hints.value("category").toString(), "network");
  EXPECT_EQ(fake.got[1].hints.value("urgency").toInt(), 1);  // a restarted ring: normal
}

}  // namespace
}  // namespace pulsefold
