// Unicast mode: beats and notices go to each member and to this node instead of a broadcast;
// a member that cannot be reached costs a count, not the hand-over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_fixture.h"
#include "ring/ring_list.h"
#include "ring/ring_node.h"

namespace pulsefold {
namespace {

using test::NodeFixture;
using Sends = std::vector<std::string>;

const std::string A = "10.0.0.1", B = "10.0.0.2";
const std::string kRing = "10.0.0.1,10.0.0.2,10.0.0.3";
const std::string kHolding = "10.0.0.2,10.0.0.3,10.0.0.1";  // a holds the token, b is next

struct TokenCase {
  const char* name;
  std::string own;
  std::string token;
  Sends sends;  // after the "OK" to the sender
};

const TokenCase kTokenCases[] = {
    // The beat names the token's list, so it goes to that list's members, each once, and not
    // to a member of the node's list that the token no longer holds (10.0.0.3).
    {"members of the token, each once",
     A,
     "10.0.0.1,10.0.0.2,10.0.0.1,10.0.0.2",
     {"10.0.0.1:5000 B10.0.0.1,10.0.0.2,10.0.0.1,10.0.0.2",
      "10.0.0.2:5000 B10.0.0.1,10.0.0.2,10.0.0.1,10.0.0.2"}},
    // A list from the wire cannot make the node send elsewhere than to configured members.
    {"no address that is not configured",
     A,
     "10.0.0.1,192.0.2.7,10.0.0.3,10.0.0.4",
     {"10.0.0.1:5000 B10.0.0.1,192.0.2.7,10.0.0.3,10.0.0.4",
      "10.0.0.3:5000 B10.0.0.1,192.0.2.7,10.0.0.3,10.0.0.4"}},
    {"this node too when the token leaves it out",
     "10.0.0.9",
     "10.0.0.2,10.0.0.3",
     {"10.0.0.2:5000 B10.0.0.2,10.0.0.3", "10.0.0.3:5000 B10.0.0.2,10.0.0.3",
      "10.0.0.9:5000 B10.0.0.2,10.0.0.3"}},
    {"through loopback without an own address",
     "",
     "10.0.0.2,10.0.0.3",
     {"10.0.0.2:5000 B10.0.0.2,10.0.0.3", "10.0.0.3:5000 B10.0.0.2,10.0.0.3",
      "127.0.0.1:5000 B10.0.0.2,10.0.0.3"}},
};

TEST(UnicastBeat, GoesToEachMemberOfTheTokensListAndThisNode) {
  for (const TokenCase& c : kTokenCases) {
    SCOPED_TRACE(c.name);
    NodeFixture f(kRing, c.own);
    f.node.SetUnicast(true);
    f.Deliver(c.token, B, 40000, 5000);
    Sends expected{"10.0.0.2:40000 OK"};
    expected.insert(expected.end(), c.sends.begin(), c.sends.end());
    EXPECT_EQ(f.ServerSends(), expected);
    EXPECT_EQ(f.node.counters().unicastSendErrors, 0u);
  }
}

TEST(UnicastNotices, RetryAndBypassGoToTheCurrentListsMembers) {
  NodeFixture f(kRing, A);
  f.node.SetUnicast(true);
  f.SilenceWatchdog();
  f.HoldToken(kHolding);
  f.RunFor(1000 + f.node.state().ReceiveTimeout);
  EXPECT_EQ(f.ServerSends(), (Sends{"10.0.0.1:5000 A", "10.0.0.2:5000 A", "10.0.0.3:5000 A",
                                    "10.0.0.1:5000 XX - 10.0.0.2", "10.0.0.2:5000 XX - 10.0.0.2",
                                    "10.0.0.3:5000 XX - 10.0.0.2"}));
}

// A failed send to one member: the others still get the datagram, the failure is counted, and
// the node goes on as after a broadcast (without unicast a failed broadcast ends the
// handling or fails the hand-over; hand_over_test covers that).
TEST(UnicastSendErrors, AreCountedAndStopNeitherTheFanOutNorTheNode) {
  {
    SCOPED_TRACE("token taken");
    NodeFixture f(kRing, A);
    f.node.SetUnicast(true);
    f.server.FailSends({1});  // 0 is the "OK", 1 the beat to 10.0.0.1
    f.Deliver("10.0.0.1,10.0.0.2,10.0.0.3", B);
    EXPECT_EQ(f.ServerSends(),
              (Sends{"10.0.0.2:40000 OK", "10.0.0.2:5000 B10.0.0.1,10.0.0.2,10.0.0.3",
                     "10.0.0.3:5000 B10.0.0.1,10.0.0.2,10.0.0.3"}));
    EXPECT_EQ(f.node.counters().unicastSendErrors, 1u);
    EXPECT_EQ(f.node.state().ServerList, "10.0.0.2,10.0.0.3,10.0.0.1");
    EXPECT_TRUE(f.node.tmrAutoSend().Enabled());  // the node holds the token
  }
  {
    SCOPED_TRACE("hand-over with a retry and a bypass");
    NodeFixture f(kRing, A);
    f.node.SetUnicast(true);
    f.SetRetryCount(2);
    f.SilenceWatchdog();
    f.server.FailSends({1, 4, 6});  // both retry notices to b, the bypass notice to a
    f.HoldToken(kHolding);
    f.RunFor(1000 + 2 * f.node.state().ReceiveTimeout);
    EXPECT_FALSE(f.node.HandOverRunning());
    EXPECT_EQ(f.client.sent.size(), 2u);  // both attempts were made
    EXPECT_EQ(f.node.counters().unicastSendErrors, 3u);
    EXPECT_EQ(f.node.counters().bypasses, 1u);
    // Only b is bypassed, as after a broadcast: c is next, and panel 0 shows no error.
    EXPECT_EQ(f.node.state().ServerList, "10.0.0.3,10.0.0.1,10.0.0.2");
    EXPECT_EQ(f.node.display().staStatus[0], "");
    EXPECT_EQ(f.ServerSends(),
              (Sends{"10.0.0.1:5000 A", "10.0.0.3:5000 A", "10.0.0.1:5000 A", "10.0.0.3:5000 A",
                     "10.0.0.2:5000 XX - 10.0.0.2", "10.0.0.3:5000 XX - 10.0.0.2"}));
  }
}

// Only what the ring accepts makes a member heard of, for two rounds and a failed hand-over:
// neither a stranger nor a stray program's text on a member's host.
TEST(HeardPeers, OnlyAcceptedDatagramsMakeTheirSenderHeardForTwoRoundsAndOneHandOver) {
  struct Case {
    const char* data;
    const char* from;
    bool heard;
  };
  for (const Case c : {Case{"B10.0.0.2,10.0.0.3,10.0.0.1", "10.0.0.2", true},
                       Case{"A", "10.0.0.3", true}, Case{"B10.0.0.2,10.0.0.3", "10.0.0.9", false},
                       Case{"hello", "10.0.0.2", false}, Case{"", "10.0.0.2", false}}) {
    test::NodeFixture f;
    f.RunFor(7);
    f.Deliver(c.data, c.from);
    if (!c.heard) {
      EXPECT_TRUE(f.server.heard.empty()) << c.data;
      continue;
    }
    ASSERT_EQ(f.server.heard.size(), 1u) << c.data;
    EXPECT_EQ(FormatIPv4(f.server.heard[0].first), c.from);
    // Three members at 1000 ms, one attempt of 200 ms.
    EXPECT_EQ(f.server.heard[0].second, 7'000 + (2 * 3 * 1000 + 200) * 1000) << c.data;
  }
}

}  // namespace
}  // namespace pulsefold
