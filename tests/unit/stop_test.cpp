// RingNode::BeginStop: a node that holds the token hands it on before it goes; one that does
// not is done at once.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "ring/ring_node.h"

namespace pulsefold {
namespace {

using test::NodeFixture;

const std::string kToken = "10.0.0.1,10.0.0.2,10.0.0.3";  // from c to a
const std::string kToB = "10.0.0.2:5000 10.0.0.2,10.0.0.3,10.0.0.1";

bool BeginStop(NodeFixture& f) {
  bool handing = false;
  f.driver.Input([&](std::int64_t now) { handing = f.node.BeginStop(now); });
  return handing;
}

TEST(Stop, ANodeWithoutTheTokenIsDoneAtOnceAndTakesNoneAfter) {
  NodeFixture f;
  EXPECT_FALSE(BeginStop(f));
  EXPECT_FALSE(f.node.Stopping());
  f.Deliver(kToken, "10.0.0.3");
  EXPECT_TRUE(f.ServerSends().empty());
  EXPECT_FALSE(f.node.tmrAutoSend().Enabled());
  // Nor does its watchdog make it master (a is first in its list).
  f.RunFor(1500);
  EXPECT_TRUE(f.ClientSends().empty());
}

TEST(Stop, AHolderHandsTheTokenOnAtOnceAndIsDoneOnTheAnswer) {
  NodeFixture f;
  f.Deliver(kToken, "10.0.0.3");
  f.RunFor(100);  // of the heartbeat interval's 1000 ms
  ASSERT_TRUE(BeginStop(f));
  EXPECT_EQ(f.ClientSends(), std::vector<std::string>{kToB});
  EXPECT_TRUE(f.node.Stopping());
  f.client.Reply("OK", "10.0.0.2");
  EXPECT_FALSE(f.node.Stopping());
  EXPECT_FALSE(f.node.tmrAutoSend().Enabled());
}

TEST(Stop, AHandOverWithoutAnAnswerEndsTheStopAtItsBoundAndTheTokenIsNotKept) {
  NodeFixture f;  // Retry 1, ReceiveTimeout 200 ms
  f.Deliver(kToken, "10.0.0.3");
  f.RunFor(1000);  // the hand-over runs: the stop waits for it
  ASSERT_TRUE(f.node.AwaitingReply());
  ASSERT_TRUE(BeginStop(f));
  EXPECT_EQ(f.ClientSends().size(), 1u);
  f.RunFor(199);
  EXPECT_TRUE(f.node.Stopping());
  f.RunFor(1);
  EXPECT_FALSE(f.node.Stopping());
  EXPECT_EQ(f.ServerSends().back(), "255.255.255.255:5000 XX - 10.0.0.2");
  EXPECT_FALSE(f.node.tmrAutoSend().Enabled());
}

}  // namespace
}  // namespace pulsefold
