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

#include "auth/datagram_guard.h"
#include "fake_notifications.h"

namespace pulsefold {
namespace {

// A private dbus-daemon with a client connection for the notifier and one for the service.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
    // A configuration of its own: the machine's service folders would let the bus start an
    // installed notification daemon.
    bus_.start(daemon,
               {"--config-file=" PULSEFOLD_PRIVATE_BUS_CONFIG, "--nofork", "--print-address=1"});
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

// The same notifier is asked before and after the service appears, so the answer must not be fixed
// when it is constructed.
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

// Notices come faster than the service answers: one call at a time, the latest of each host
// kept, and a notice replaces only the one of its own host.
TEST_F(PrivateBus, ANoticeReplacesOnlyTheOneOfItsOwnHost) {
  FakeNotifications fake({"body"});
  Serve(&fake);
  Notifier().Notify(Color::Yellow, "t", "Reanimate Heartbeat !", 3000, "Reanimate Heartbeat !");
  Notifier().Notify(Color::Red, "t", "Printer OFFLINE", 3000, "Printer");
  Notifier().Notify(Color::Red, "t", "Backup OFFLINE", 3000, "Backup");
  Notifier().Notify(Color::Lime, "t", "Backup ONLINE", 3000, "Backup");
  ASSERT_TRUE(WaitFor([&] { return fake.got.size() == 3; }));
  Notifier().Notify(Color::Lime, "t", "Printer ONLINE", 3000, "Printer");
  ASSERT_TRUE(WaitFor([&] { return fake.got.size() == 4; }));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  ASSERT_EQ(fake.got.size(), 4u);
  const std::vector<std::pair<QString, uint>> expected{
      {"Reanimate Heartbeat !", 0},
      {"Printer OFFLINE", 0},
      {"Backup ONLINE", 0},
      {"Printer ONLINE", 101}};  // the id the service gave Printer OFFLINE
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fake.got[i].body, expected[i].first) << i;
    EXPECT_EQ(fake.got[i].replacesId, expected[i].second) << i;
  }
  EXPECT_EQ(fake.got[0].hints.value("category").toString(), "network");
  EXPECT_EQ(fake.got[0].hints.value("urgency").toInt(), 1);  // a restarted ring: normal
}

// An offline host stays until the user has seen it, where the service keeps notifications.
TEST_F(PrivateBus, OfflineHasNoExpiryWhereTheServiceKeepsNotifications) {
  struct Case {
    QStringList caps;
    int offline, online;
  } cases[] = {{{"body"}, 3000, 3000}, {{"body", "persistence"}, 0, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caps.join(' ').toStdString());
    FakeNotifications fake(c.caps);
    Serve(&fake);
    DesktopNotifier notifier("notifier", nullptr);
    notifier.Notify(Color::Red, "t", "Printer OFFLINE", 3000, "Printer");
    notifier.Notify(Color::Lime, "t", "Printer ONLINE", 3000, "Printer");
    notifier.Notify(Color::Red, "t", "Backup OFFLINE", 3000, "Backup");
    ASSERT_TRUE(WaitFor([&] { return fake.got.size() == 2; }));
    EXPECT_EQ(fake.got[0].body, "Printer ONLINE");
    EXPECT_EQ(fake.got[0].timeout, c.online);
    EXPECT_EQ(fake.got[1].body, "Backup OFFLINE");
    EXPECT_EQ(fake.got[1].timeout, c.offline);
    EXPECT_EQ(fake.got[1].hints.value("urgency").toInt(), 2);
    QDBusConnection("service").unregisterService("org.freedesktop.Notifications");
    QDBusConnection("service").unregisterObject("/org/freedesktop/Notifications");
  }
}

TEST(IgnoredPeer, TheLogSaysWhyByTheDisplayName) {
  const AliasTable aliases{"10.77.0.2", "Bravo"};
  struct Case {
    std::string sender;
    auth::CheckStatus reason;
    std::string line;
  } cases[] = {
      {"10.77.0.2", auth::CheckStatus::NoTrailer, "Ignored : Bravo, no ring key"},
      {"10.77.0.2", auth::CheckStatus::BadTag, "Ignored : Bravo, another key"},
      {"10.77.0.3", auth::CheckStatus::Malformed, "Ignored : 10.77.0.3, unknown trailer"},
      {"10.77.0.3", auth::CheckStatus::Replay, "Ignored : 10.77.0.3, not authentic"},
  };
  for (const Case& c : cases) EXPECT_EQ(IgnoredPeerLine(aliases, c.sender, c.reason), c.line);
}

}  // namespace
}  // namespace pulsefold
