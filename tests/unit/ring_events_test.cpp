// The typed events a node reports beside its log lines and notices.
#include <gtest/gtest.h>

#include "node_fixture.h"

namespace pulsefold {
namespace {

using test::NodeFixture;

using K = RingEventKind;

// An event as the tests expect it: its kind, the member concerned, its name and its text.
struct Told {
  K kind;
  std::string address, name, text;
  bool operator==(const Told&) const = default;
  friend void PrintTo(const Told& t, std::ostream* out) {
    *out << "kind " << static_cast<int>(t.kind) << " " << t.address << " " << t.name << " / "
         << t.text;
  }
};

std::vector<Told> Events(const NodeFixture& f) {
  std::vector<Told> out;
  for (const RingEvent& e : f.events.events) out.push_back({e.kind, e.address, e.name, e.text});
  return out;
}

TEST(RingEvents, OfflineOnlineAndTheTokenWithAddressAndName) {
  NodeFixture f("10.0.0.1,10.0.0.2,10.0.0.3", "10.0.0.2");
  f.SetAliases({"10.0.0.3", "Printer"});
  f.Deliver("XX - 10.0.0.3", "10.0.0.1");
  f.Deliver("A", "10.0.0.1");
  f.Deliver("XX - 10.0.0.3", "10.0.0.1");  // listed already: no second offline event
  f.Deliver("B10.0.0.3,10.0.0.1,10.0.0.2", "10.0.0.3");
  f.Deliver("10.0.0.2,10.0.0.3,10.0.0.1", "10.0.0.1", 41234);
  EXPECT_EQ(Events(f), (std::vector<Told>{
                           {K::Offline, "10.0.0.3", "Printer", "Printer OFFLINE"},
                           {K::Online, "10.0.0.3", "Printer", "Printer ONLINE"},
                           {K::Beat, "10.0.0.3", "Printer", {}},
                           {K::TokenTaken, "10.0.0.1", "10.0.0.1", {}},
                       }));
  EXPECT_EQ(f.events.events.back().port, 41234);  // with the address: the giver's endpoint
  EXPECT_EQ(f.node.counters().beats, 1u);
  EXPECT_EQ(f.node.counters().tokensTaken, 1u);
}

TEST(RingEvents, TheMastersHandOverRetryBypassAndRestart) {
  NodeFixture f("10.0.0.1,10.0.0.2,10.0.0.3", "10.0.0.1");
  f.SetRetryCount(2);
  f.RunFor(1000);  // the watchdog: this node restarts the heartbeat
  f.RunFor(1000);  // its hand-over to b
  ASSERT_TRUE(f.client.Waiting());
  f.RunFor(200);
  f.client.Reply("OK", "10.0.0.2");
  f.HoldToken("10.0.0.3,10.0.0.1,10.0.0.2");
  f.RunFor(1000 + 2 * 200);  // c stays silent
  EXPECT_EQ(Events(f), (std::vector<Told>{
                           {K::Reanimate, "10.0.0.1", "10.0.0.1", "Reanimate Heartbeat !"},
                           {K::Retry, "10.0.0.2", "10.0.0.2", {}},
                           {K::HandedOn, "10.0.0.2", "10.0.0.2", {}},
                           {K::Retry, "10.0.0.3", "10.0.0.3", {}},
                           {K::Retry, "10.0.0.3", "10.0.0.3", {}},
                           {K::Bypassed, "10.0.0.3", "10.0.0.3", {}},
                       }));
  const auto& c = f.node.counters();
  EXPECT_EQ(c.restarts, 1u);
  EXPECT_EQ(c.retries, 3u);
  EXPECT_EQ(c.handOvers, 2u);
  EXPECT_EQ(c.bypasses, 1u);
}

TEST(RingEvents, AStopIsToldWithWhoSentItAtTheTakerAndWhoseBeatCarriedItElsewhere) {
  struct Case {
    const char* name;
    std::string own;
    std::vector<std::pair<std::string, std::string>> in;  // datagram, from
    std::vector<Told> events;
  };
  const Case cases[] = {
      {"the node that takes the stop",
       "10.0.0.2",
       {{"Z", "10.0.0.9"}, {"BZ", "10.0.0.2"}},  // then its own beat of it
       {{K::TokenTaken, "10.0.0.9", "Stray", {}},
        {K::Stopped, "10.0.0.9", "Stray", {}},
        {K::Beat, "", "", {}}}},
      {"a stop with a list after the Z",
       "10.0.0.2",
       {{"Z,10.0.0.1", "10.0.0.1"}},
       {{K::TokenTaken, "10.0.0.1", "10.0.0.1", {}}, {K::Stopped, "10.0.0.1", "10.0.0.1", {}}}},
      {"a node that hears the taker's beat",
       "10.0.0.3",
       {{"BZ", "10.0.0.2"}},
       {{K::Beat, "", "", {}}, {K::Stopped, "10.0.0.2", "10.0.0.2", {}}}},
      {"an ordinary beat",
       "10.0.0.3",
       {{"B10.0.0.2,10.0.0.3,10.0.0.1", "10.0.0.2"}},
       {{K::Beat, "10.0.0.2", "10.0.0.2", {}}}},
  };
  for (const Case& c : cases) {
    NodeFixture f("10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.9", c.own);
    f.SetAliases({"10.0.0.9", "Stray"});
    for (const auto& [data, from] : c.in) f.Deliver(data, from);
    EXPECT_EQ(Events(f), c.events) << c.name;
  }
}

TEST(RingEvents, ANodeNamedInABypassNoticeNeverReportsItselfOffline) {
  // Its address was gone a moment: the others bypassed it. It goes on with the ring (its list
  // skips itself as every list does, the flash is red, the label shows it bypassed), but it
  // lists nobody offline, logs no Broken line, shows no OFFLINE notice and tells no event.
  for (const char* named : {"10.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(named);
    NodeFixture f("10.0.0.1,10.0.0.2,10.0.0.3", "10.0.0.2");
    f.Deliver("B10.0.0.1,10.0.0.2,10.0.0.3", "10.0.0.1");
    f.Deliver(std::string("XX - ") + named, "10.0.0.1");
    const StatusDisplay& d = f.node.display();
    EXPECT_TRUE(d.lstOffline.empty());
    EXPECT_TRUE(d.lblBypass);
    EXPECT_EQ(d.lblByPassIP, named);
    EXPECT_EQ(d.panHeartBeat, Color::Red);
    EXPECT_TRUE(f.op.logLines.empty());
    EXPECT_TRUE(f.op.notices.empty());
    EXPECT_EQ(Events(f), (std::vector<Told>{{K::Beat, "10.0.0.1", "10.0.0.1", {}}}));
    EXPECT_EQ(f.node.state().ServerList.str(), "10.0.0.3,10.0.0.1,10.0.0.2");
    // Another member's bypass is reported as ever.
    f.Deliver("XX - 10.0.0.3", "10.0.0.1");
    EXPECT_EQ(d.lstOffline, std::vector<std::string>{"10.0.0.3"});
  }
}

}  // namespace
}  // namespace pulsefold
