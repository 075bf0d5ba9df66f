// Copies of a token that reach a node again: a repeated attempt of a hand-over it took is
// answered but not taken twice; a token that waited longer than its sender waits is neither.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "ring/ring_node.h"

namespace pulsefold {
namespace {

using test::NodeFixture;

const std::string kToken = "10.0.0.1,10.0.0.2,10.0.0.3";  // from c, the master, to a
const std::string kOk = "10.0.0.3:40000 OK";
const std::string kBeat = "255.255.255.255:5000 B" + kToken;

struct Case {
  const char* name;
  // Datagrams after the first token, as "from payload"; "token" is the first token again.
  std::vector<std::pair<std::string, std::string>> then;
  std::vector<std::string> sends;  // by the server, after the first token's answer and beat
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"after the sender's retry notice: answered, not beaten",
     {{"10.0.0.3", "A"}, {"10.0.0.3", "token"}},
     {kOk}},
    {"after this node's own beat and the retry notice",
     {{"10.0.0.1", "B" + kToken}, {"10.0.0.3", "A"}, {"10.0.0.3", "token"}},
     {kOk}},
    {"every further attempt is answered",
     {{"10.0.0.3", "A"}, {"10.0.0.3", "token"}, {"10.0.0.3", "A"}, {"10.0.0.3", "token"}},
     {kOk, kOk}},
    // A new hand-over of the same list: its sender became master again in between.
    {"after a beat that names the sender master",
     {{"10.0.0.2", "B10.0.0.3,10.0.0.1,10.0.0.2"}, {"10.0.0.3", "A"}, {"10.0.0.3", "token"}},
     {kOk, kBeat}},
    // A restart by the sender's watchdog brings no retry notice before it.
    {"without a retry notice in between", {{"10.0.0.3", "R"}, {"10.0.0.3", "token"}}, {kOk, kBeat}},
    {"after another member's retry notice",
     {{"10.0.0.2", "A"}, {"10.0.0.3", "token"}},
     {kOk, kBeat}},
};

class RepeatedAttempt : public ::testing::TestWithParam<Case> {};

TEST_P(RepeatedAttempt, IsAnsweredButTakenOnce) {
  const Case& c = GetParam();
  NodeFixture f;
  f.Deliver(kToken, "10.0.0.3");
  ASSERT_EQ(f.ServerSends(), (std::vector<std::string>{kOk, kBeat}));
  f.server.sent.clear();
  for (const auto& [from, data] : c.then) f.Deliver(data == "token" ? kToken : data, from);
  EXPECT_EQ(f.ServerSends(), c.sends);
  EXPECT_TRUE(f.node.tmrAutoSend().Enabled());
}

INSTANTIATE_TEST_SUITE_P(Token, RepeatedAttempt, ::testing::ValuesIn(kCases));

TEST(StaleToken, OneThatWaitedLongerThanTheSendersWaitIsNeitherAnsweredNorTaken) {
  NodeFixture f;  // ReceiveTimeout 200 ms: the watchdog's period is 1000 ms
  f.RunFor(500);
  const std::int64_t now = f.NowUs();
  f.driver.conServerUDPRead(MakePayload(kToken), Arrival{"10.0.0.3", 40000, 5000, now - 201'000});
  EXPECT_TRUE(f.ServerSends().empty());
  EXPECT_FALSE(f.node.tmrAutoSend().Enabled());
  EXPECT_EQ(f.node.counters().staleTokens, 1u);
  // Traffic all the same: the watchdog counts from now.
  EXPECT_EQ(f.node.tmrWatchdog().Deadline(), now + 1'000'000);
  // The sender's next attempt, in time, is taken.
  f.Deliver("A", "10.0.0.3");
  f.driver.conServerUDPRead(MakePayload(kToken), Arrival{"10.0.0.3", 40000, 5000, now - 199'000});
  EXPECT_EQ(f.ServerSends(), (std::vector<std::string>{kOk, kBeat}));
}

}  // namespace
}  // namespace pulsefold
