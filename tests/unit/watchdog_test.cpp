// tmrWatchdogTimer: every silent period moves the list on; the member due restarts the heartbeat.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "ring/ring_node.h"

namespace pulsefold {
namespace {

using test::NodeFixture;

const std::string kRing = "10.0.0.1,10.0.0.2,10.0.0.3";

TEST(Watchdog, MemberAtPlaceKRestartsAtItsKthSilentPeriod) {
  const struct {
    const char* list;
    const char* own;
    int restartAt;  // period; 0: never within six
    const char* nextAfter;
  } cases[] = {
      {"10.0.0.1,10.0.0.2,10.0.0.3", "10.0.0.1", 1, "10.0.0.2"},
      {"10.0.0.1,10.0.0.2,10.0.0.3", "10.0.0.2", 2, "10.0.0.3"},
      {"10.0.0.1,10.0.0.2,10.0.0.3", "10.0.0.3", 3, "10.0.0.1"},
      {"10.0.0.1,10.0.0.2,10.0.0.3", "10.0.0.9", 0, ""},  // not a member: only follows
      {"10.0.0.1,,10.0.0.2", "10.0.0.2", 3, "10.0.0.1"},  // the empty entry takes its turn
      {"10.0.0.1", "10.0.0.1", 2, ""},                    // no comma: a, then ,a
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " at " + c.own);
    NodeFixture f(c.list, c.own);
    std::string list = c.list;
    for (int period = 1; period <= 6; ++period) {
      f.RunFor(1000);
      const std::string due = FirstEntry(list);
      list = RotateList(list);
      EXPECT_EQ(f.node.state().ServerList, list) << "period " << period;
      const bool restarted = period == c.restartAt;
      EXPECT_EQ(f.node.tmrAutoSend().Enabled(), restarted) << "period " << period;
      if (restarted) {
        EXPECT_EQ(f.node.state().NextNode, c.nextAfter);
        EXPECT_EQ(f.LogTexts(), std::vector<std::string>{"Reanimate Heartbeat !"});
        EXPECT_EQ(f.Notices(), std::vector<std::string>{"yellow:Reanimate Heartbeat !"});
        break;
      }
      EXPECT_EQ(f.node.state().NextNode, due) << "period " << period;
      EXPECT_TRUE(f.LogTexts().empty()) << "period " << period;
      EXPECT_TRUE(f.Notices().empty()) << "period " << period;
    }
  }
}

TEST(Watchdog, RestartThenHandOverOneIntervalLater) {
  NodeFixture f(kRing, "10.0.0.1");
  f.SetHandOverPeriod(500);
  f.RunFor(1000 + 500);
  EXPECT_EQ(f.ClientSends(), std::vector<std::string>{"10.0.0.2:5000 10.0.0.2,10.0.0.3,10.0.0.1"});
  // Nothing else changes on the display until a datagram comes.
  EXPECT_EQ(f.node.display().lblActivMaster, "????");
  EXPECT_EQ(f.node.display().lblNextMaster, "????");
}

TEST(Watchdog, DueWhileHoldingTheTokenLeavesTheHandOverWhereItWas) {
  NodeFixture f(kRing, "10.0.0.1");
  f.SetHandOverPeriod(1500);
  f.HoldToken();
  f.RunFor(1000);
  EXPECT_EQ(f.LogTexts(), std::vector<std::string>{"Reanimate Heartbeat !"});
  EXPECT_EQ(f.Notices(), std::vector<std::string>{"yellow:Reanimate Heartbeat !"});
  f.RunFor(500);
  EXPECT_EQ(f.AutoSendFires(), std::vector<std::int64_t>{1500});
}

TEST(Watchdog, PeriodZeroNeverFires) {
  NodeFixture f(kRing, "10.0.0.1");
  f.SetWatchdogPeriod(0);
  f.RunFor(10'000'000);
  EXPECT_TRUE(f.WatchdogFires().empty());
  EXPECT_EQ(f.node.state().ServerList, kRing);
  EXPECT_FALSE(f.node.tmrAutoSend().Enabled());
}

TEST(Watchdog, HeartbeatIntervalLongerThanThePeriodStartsASecondToken) {
  // b takes the token at 0 and holds it for 2500 ms; the ring's watchdogs run 1000 ms.
  NodeFixture b(kRing, "10.0.0.2"), c(kRing, "10.0.0.3");
  for (NodeFixture* n : {&b, &c}) n->SetHandOverPeriod(2500);
  b.Deliver("10.0.0.2,10.0.0.3,10.0.0.1", "10.0.0.1");
  for (NodeFixture* n : {&b, &c}) n->Deliver("B10.0.0.2,10.0.0.3,10.0.0.1", "10.0.0.2");
  ASSERT_TRUE(b.node.tmrAutoSend().Enabled());
  b.RunFor(1000);
  c.RunFor(1000);
  // Both lists were c,a,b: the silence makes c the member due, while b still holds its token.
  EXPECT_TRUE(c.node.tmrAutoSend().Enabled());
  EXPECT_EQ(c.LogTexts(), std::vector<std::string>{"Reanimate Heartbeat !"});
  EXPECT_TRUE(b.node.tmrAutoSend().Enabled());
  EXPECT_EQ(b.node.state().ServerList, "10.0.0.1,10.0.0.2,10.0.0.3");
}

}  // namespace
}  // namespace pulsefold
