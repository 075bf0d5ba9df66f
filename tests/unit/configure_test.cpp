// RingNode::Configure at a reload: timings apply to the running countdowns, display names follow
// new aliases, a new ring list goes out with the next token, a new binding is told.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "ring/ring_node.h"

namespace pulsefold {
namespace {

using test::NodeFixture;

const std::string kRing = "10.0.0.1,10.0.0.2,10.0.0.3";

NodeConfig Values(const std::string& list = kRing) {
  NodeConfig c;
  c.ServerList = list;
  c.OwnIP = "10.0.0.1";
  c.Port = 5000;
  c.HeartbeatInterval = 1000;
  c.ReceiveTimeout = 200;
  c.MessageTime = 3000;
  c.RetryCount = 1;
  c.ShowMessage = "Y";
  return c;
}

TEST(Configure, NewTimingsApplyToTheRunningCountdownsFromTheirStart) {
  NodeFixture f;
  f.Deliver(kRing, "10.0.0.3");  // the token at 0: the hand-over is due at 1000
  f.RunFor(300);
  NodeConfig c = Values();
  c.HeartbeatInterval = 500;
  c.ReceiveTimeout = 400;  // the watchdog's period becomes 2000, counted from 0 as well
  EXPECT_FALSE(f.node.Configure(c, f.NowUs()));
  f.RunFor(300);
  ASSERT_EQ(f.AutoSendFires(), std::vector<std::int64_t>{500});
  // A period that has passed by its start runs out at once.
  f.client.Reply("OK", "10.0.0.2");
  f.RunFor(1);
  c.HeartbeatInterval = 100;
  f.node.Configure(c, f.NowUs());
  f.Deliver("B10.0.0.2,10.0.0.3,10.0.0.1", "10.0.0.2");
  f.Deliver(kRing, "10.0.0.3");
  f.RunFor(50);
  const std::int64_t at = f.sched.Now();
  c.HeartbeatInterval = 20;
  f.node.Configure(c, f.NowUs());
  f.RunFor(1);
  EXPECT_EQ(f.AutoSendFires().back(), at);
}

TEST(Configure, DisplayNamesFollowNewAliasesSoAnOfflineMemberComesBack) {
  NodeFixture f;
  NodeConfig c = Values();
  c.AliasList = {"10.0.0.3", "Old"};
  f.node.Configure(c, f.NowUs());
  f.Deliver("B10.0.0.2,10.0.0.3,10.0.0.1", "10.0.0.1");
  f.Deliver("XX - 10.0.0.3", "10.0.0.2");
  ASSERT_EQ(f.node.display().lstOffline, std::vector<std::string>{"Old"});
  c.AliasList = {"10.0.0.3", "New", "10.0.0.1", "Me"};
  f.node.Configure(c, f.NowUs());
  EXPECT_EQ(f.node.display().lstOffline, std::vector<std::string>{"New"});
  EXPECT_EQ(f.node.display().lblByPassIP, "New");
  EXPECT_EQ(f.node.display().staStatus[1], "Me  [10.0.0.1]");
  f.Deliver("B10.0.0.3,10.0.0.1,10.0.0.2", "10.0.0.2");
  EXPECT_TRUE(f.node.display().lstOffline.empty());
  EXPECT_EQ(f.LogTexts().back(), "Connected : 10.0.0.2 to New");
}

TEST(Configure, ANewRingListGoesOutWithTheNextTokenAndItsMembersAreHeardAtOnce) {
  NodeFixture f;
  const std::string grown = "10.0.0.1,10.0.0.4,10.0.0.2,10.0.0.3";
  f.node.Configure(Values(grown), f.NowUs());
  // The list the ring carries stays until this node sends a token.
  EXPECT_EQ(f.node.state().ServerList, kRing);
  f.Deliver("B10.0.0.4,10.0.0.2,10.0.0.3,10.0.0.1", "10.0.0.4");
  EXPECT_EQ(f.node.counters().handled, 1u);
  f.Deliver(kRing, "10.0.0.3");
  f.RunFor(1000);
  EXPECT_EQ(f.ClientSends(),
            std::vector<std::string>{"10.0.0.4:5000 10.0.0.4,10.0.0.2,10.0.0.3,10.0.0.1"});
  // Once: the next token carries the ring's list again.
  f.client.Reply("OK", "10.0.0.4");
  f.RunFor(1);
  f.Deliver("B10.0.0.2,10.0.0.3,10.0.0.1", "10.0.0.2");
  f.Deliver(kRing, "10.0.0.3");
  f.RunFor(1000);
  EXPECT_EQ(f.ClientSends().back(), "10.0.0.2:5000 10.0.0.2,10.0.0.3,10.0.0.1");
}

TEST(Configure, TellsWhenTheEndpointsMustBeOpenedAgain) {
  NodeFixture f;
  NodeConfig c = Values();
  c.NetName = "Other";
  c.RetryCount = 3;
  EXPECT_FALSE(f.node.Configure(c, f.NowUs()));
  EXPECT_EQ(f.node.state().RetryCount, 3);
  c.Port = 5001;
  EXPECT_TRUE(f.node.Configure(c, f.NowUs()));
  c.OwnIP = "10.0.0.2";
  EXPECT_TRUE(f.node.Configure(c, f.NowUs()));
  EXPECT_FALSE(f.node.Configure(c, f.NowUs()));
}

}  // namespace
}  // namespace pulsefold
