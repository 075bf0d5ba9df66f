// The typed events a node reports beside its log lines and notices.
#include <gtest/gtest.h>

#include "node_fixture.h"

namespace pulsefold {
namespace {

using test::NodeFixture;

std::vector<std::string> Events(const NodeFixture& f) {
  // Indexed by the numeric value of the event's kind, so the order must match the enumeration's; a
  // kind added there needs its word at the same position here.
  static const char* const kNames[] = {"offline", "online", "reanimate", "beat",
                                       "taken",   "handed", "bypassed",  "retry"};
  std::vector<std::string> out;
  for (const RingEvent& e : f.events.events)
    out.push_back(std::string(kNames[static_cast<int>(e.kind)]) + " " + e.address + " " + e.name +
                  (e.text.empty() ? "" : " / " + e.text));
  return out;
}

TEST(RingEvents, OfflineOnlineAndTheTokenWithAddressAndName) {
  NodeFixture f("10.0.0.1,10.0.0.2,10.0.0.3", "10.0.0.2");
  f.node.state().AliasList = {"10.0.0.3", "Printer"};
  f.Deliver("XX - 10.0.0.3", "10.0.0.1");
  // Makes the next notice differ from the last datagram. Without it the repeat filter would drop
  // that notice, and the check that a listed member causes no second event would prove nothing.
  f.Deliver("A", "10.0.0.1");
  f.Deliver("XX - 10.0.0.3", "10.0.0.1");  // listed already: no second offline event
  f.Deliver("B10.0.0.3,10.0.0.1,10.0.0.2", "10.0.0.3");
  f.Deliver("10.0.0.2,10.0.0.3,10.0.0.1", "10.0.0.1");
  EXPECT_EQ(Events(f), (std::vector<std::string>{
                           "offline 10.0.0.3 Printer / Printer OFFLINE",
                           "online 10.0.0.3 Printer / Printer ONLINE",
                           "beat 10.0.0.3 Printer",
                           "taken 10.0.0.1 10.0.0.1",
                       }));
  EXPECT_EQ(f.node.counters().beats, 1u);
  EXPECT_EQ(f.node.counters().tokensTaken, 1u);
}

TEST(RingEvents, TheMastersHandOverRetryBypassAndRestart) {
  NodeFixture f("10.0.0.1,10.0.0.2,10.0.0.3", "10.0.0.1");
  f.node.state().RetryCount = 2;
  f.RunFor(1000);  // the watchdog: this node restarts the heartbeat
  // The hand-over goes out at 2000 and its first attempt times out at 2200, which gives the first
  // retry event; the OK then answers the second attempt.
  f.RunFor(1000);  // its hand-over to b
  ASSERT_TRUE(f.client.Waiting());
  f.RunFor(200);
  f.client.Reply("OK", "10.0.0.2");
  // No beat from b is delivered here, so the list it would have brought, already turned past b, is
  // set by hand and the countdown started again.
  f.node.state().ServerList = "10.0.0.3,10.0.0.1,10.0.0.2";
  f.node.state().NextNode = "10.0.0.3";
  f.node.tmrAutoSend().Enable(f.NowUs());
  // 1000 ms of countdown and two attempts of 200 ms each. The last attempt also reports a retry
  // before the bypass.
  f.RunFor(1000 + 2 * 200);  // c stays silent
  EXPECT_EQ(Events(f), (std::vector<std::string>{
                           "reanimate 10.0.0.1 10.0.0.1 / Reanimate Heartbeat !",
                           "retry 10.0.0.2 10.0.0.2",
                           "handed 10.0.0.2 10.0.0.2",
                           "retry 10.0.0.3 10.0.0.3",
                           "retry 10.0.0.3 10.0.0.3",
                           "bypassed 10.0.0.3 10.0.0.3",
                       }));
  const auto& c = f.node.counters();
  EXPECT_EQ(c.restarts, 1u);
  // One timed-out attempt to b and two to c. The hand-over to c counts below although c never
  // answered.
  EXPECT_EQ(c.retries, 3u);
  EXPECT_EQ(c.handOvers, 2u);
  EXPECT_EQ(c.bypasses, 1u);
}

}  // namespace
}  // namespace pulsefold
