#include "ring/ring_node.h"

#include <gtest/gtest.h>

#include "node_fixture.h"

namespace pulsefold {
namespace {

using test::NodeFixture;

TEST(RingNodeSmoke, TokenIsAnsweredBeatenAndTaken) {
  NodeFixture f("10.0.0.1,10.0.0.2,10.0.0.3", "10.0.0.2");
  f.Deliver("10.0.0.2,10.0.0.3,10.0.0.1", "10.0.0.1");
  ASSERT_EQ(f.server.sent.size(), 2u);
  EXPECT_EQ(f.server.sent[0].ip, "10.0.0.1");
  EXPECT_EQ(f.server.sent[0].data, "OK");
  EXPECT_EQ(f.server.sent[1].ip, "255.255.255.255");
  EXPECT_EQ(f.server.sent[1].data, "B10.0.0.2,10.0.0.3,10.0.0.1");
  EXPECT_EQ(f.node.state().ServerList, "10.0.0.3,10.0.0.1,10.0.0.2");
  EXPECT_EQ(f.node.state().NextNode, "10.0.0.3");
  EXPECT_TRUE(f.node.tmrAutoSend().Enabled());
}

TEST(RingNodeSmoke, HandOverWithoutAnswerBypassesAfterRetries) {
  NodeFixture f;
  f.node.state().RetryCount = 3;
  f.Deliver("10.0.0.1,10.0.0.2,10.0.0.3", "10.0.0.3");  // token to us
  f.server.sent.clear();
  f.RunFor(1000);  // hand-over starts
  f.RunFor(650);   // three timeouts
  ASSERT_EQ(f.client.sent.size(), 3u);
  int retries = 0, bypass = 0;
  for (auto& s : f.server.sent) {
    retries += s.data == "A";
    bypass += s.data == "XX - 10.0.0.2";
  }
  EXPECT_EQ(retries, 3);
  EXPECT_EQ(bypass, 1);
  EXPECT_EQ(f.node.state().NextNode, "10.0.0.3");
  EXPECT_TRUE(f.node.tmrAutoSend().Enabled());
  EXPECT_FALSE(f.node.HandOverRunning());
}

}  // namespace
}  // namespace pulsefold
