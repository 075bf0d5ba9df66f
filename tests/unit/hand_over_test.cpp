// tmrAutoSendTimer: the master hands the token on, retries, bypasses; ErrorNumberOf.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <set>

#include "node_fixture.h"
#include "ring/ring_node.h"

namespace pulsefold {
namespace {

using test::NodeFixture;

const std::string A = "10.0.0.1", B = "10.0.0.2", C = "10.0.0.3";
const std::string kRing = "10.0.0.1,10.0.0.2,10.0.0.3";
const std::string kHolding = "10.0.0.2,10.0.0.3,10.0.0.1";  // a holds the token, b is next
// The fixture records a send as address, port, a blank and the payload, so a case only appends the
// payload to this prefix. The blank at the end is part of the match.
const std::string kBcast = "255.255.255.255:5000 ";
// The panel cases expect "10054" from this text, so it has to come from SocketErrorMessage, which
// puts the number where ErrorNumberOf looks for it.
const std::string kReset = SocketErrorMessage(10054, "Connection reset by peer.");

// What reaches conClient during one attempt.
struct Step {
  // A Timeout uses neither data nor from. For a Reply, data is the payload that arrives; for an
  // Error it is the message text, and from is left unused.
  enum Kind { Timeout, Reply, Error } kind;
  std::string data{};
  std::string from = B;
};
Step Timeout() { return {Step::Timeout}; }
Step Reply(const std::string& data, const std::string& from = B) {
  return {Step::Reply, data, from};
}
Step Error(const std::string& message) { return {Step::Error, message}; }

// The defaults describe a master with one attempt that still holds the token afterward. A case
// that ends in OK must therefore set masterAfter to false, and one that reaches an attempt must
// set tokens, or the defaults fail it.
struct Case {
  const char* name;
  std::string list = kHolding;  // of the node at a, NextNode its first entry
  int retryCount = 1;
  std::string openError{}, sendError{};
  // Counted from 0 over the server sends of the run, failed ones included. With {1} the retry
  // notice "A" goes out as send 0, the bypass notice throws as send 1, and the notice of the
  // failure path is send 2.
  std::set<int> fail{};  // server sends of the run that throw
  std::vector<Step> steps{};
  // After the run.
  int tokens = 0;  // sent to NextNode at the ring port, each the whole list
  // Only sends that succeeded, in order. A send listed in fail leaves no entry here.
  std::vector<std::string> broadcasts{};
  bool masterAfter = true;
  std::string listAfter{};
  std::string panel0{};
  // A run that ends through an exception leaves the client open, while one that ends by OK or by
  // running out of attempts closes it. If opening itself failed there is nothing to leave open.
  bool clientOpen = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case. It
// makes a failure show the case's name in place of a dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Designated initializers must follow the order of the fields in Case. A timeout costs one attempt
// and one "A", but an error ends all attempts at once: with RetryCount 3, a reset on the first
// leaves one token, no "A" and straight away the bypass notice. Either way the skipped member goes
// to the end, and the own address is passed over as well: 2,1,3 moves on to 1,3,2, and since a is
// 1, once more to 3,2,1.
const Case kCases[] = {
    {.name = "OK on the first attempt",
     .steps = {Reply("OK")},
     .tokens = 1,
     .masterAfter = false,
     .listAfter = kHolding,
     .panel0 = "OK"},
    {.name = "OK on the third of three attempts",
     .retryCount = 3,
     .steps = {Timeout(), Timeout(), Reply("OK")},
     .tokens = 3,
     .broadcasts = {kBcast + "A", kBcast + "A"},
     .masterAfter = false,
     .listAfter = kHolding,
     .panel0 = "OK"},
    {.name = "OK late for its attempt counts for the next",
     .retryCount = 2,
     .steps = {Timeout(), Reply("OK")},
     .tokens = 2,
     .broadcasts = {kBcast + "A"},
     .masterAfter = false,
     .listAfter = kHolding,
     .panel0 = "OK"},
    {.name = "no OK in three attempts",
     .retryCount = 3,
     .steps = {Timeout(), Timeout(), Timeout()},
     .tokens = 3,
     .broadcasts = {kBcast + "A", kBcast + "A", kBcast + "A", kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2"},
    {.name = "panel 0 shows the last attempt's reply",
     .retryCount = 2,
     .steps = {Timeout(), Reply("busy")},
     .tokens = 2,
     .broadcasts = {kBcast + "A", kBcast + "A", kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2",
     .panel0 = "busy"},
    {.name = "RetryCount 0 bypasses at once",
     .retryCount = 0,
     .broadcasts = {kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2"},
    {.name = "RetryCount below 0 bypasses at once",
     .retryCount = -5,
     .broadcasts = {kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2"},
    {.name = "ok in lower case fails the attempt",
     .steps = {Reply("ok")},
     .tokens = 1,
     .broadcasts = {kBcast + "A", kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2",
     .panel0 = "ok"},
    {.name = "OK with a trailing blank fails the attempt",
     .steps = {Reply("OK ")},
     .tokens = 1,
     .broadcasts = {kBcast + "A", kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2",
     .panel0 = "OK "},
    {.name = "OK from another member is ignored until the time limit",
     .steps = {Reply("OK", C), Timeout()},
     .tokens = 1,
     .broadcasts = {kBcast + "A", kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2"},
    {.name = "OK from this host is ignored",
     .steps = {Reply("OK", A), Reply("OK", "127.0.0.1"), Timeout()},
     .tokens = 1,
     .broadcasts = {kBcast + "A", kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2"},
    {.name = "OK from NextNode after a stranger's in the same attempt",
     .steps = {Reply("OK", "10.9.9.9"), Reply("nonsense", "10.9.9.9"), Reply("OK")},
     .tokens = 1,
     .masterAfter = false,
     .listAfter = kHolding,
     .panel0 = "OK"},
    {.name = "socket error 10054 during the receive",
     .retryCount = 3,
     .steps = {Error(kReset)},
     .tokens = 1,
     .broadcasts = {kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2",
     .panel0 = "10054",
     .clientOpen = true},
    {.name = "client cannot be opened",
     .openError = "Cannot allocate socket.",
     .broadcasts = {kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2"},
    {.name = "client cannot be opened, with a socket error",
     .openError = SocketErrorMessage(10024, "Too many open files."),
     .broadcasts = {kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2",
     .panel0 = "10024"},
    {.name = "token cannot be sent",
     .sendError = SocketErrorMessage(10065, "No route to host."),
     .broadcasts = {kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2",
     .panel0 = "10065",
     .clientOpen = true},
    {.name = "retry notice cannot be broadcast",
     .retryCount = 3,
     .fail = {0},
     .steps = {Timeout()},
     .tokens = 1,
     .broadcasts = {kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2",
     .panel0 = "101",
     .clientOpen = true},
    {.name = "bypass notice cannot be broadcast: the member after it is skipped too",
     .list = "10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.1",
     .fail = {1},
     .steps = {Timeout()},
     .tokens = 1,
     .broadcasts = {kBcast + "A", kBcast + "XX - 10.0.0.3"},
     .listAfter = "10.0.0.4,10.0.0.1,10.0.0.2,10.0.0.3",
     .panel0 = "101",
     .clientOpen = true},
    {.name = "failure path's own broadcast fails: the list advances all the same",
     .fail = {0, 1},
     .steps = {Timeout()},
     .tokens = 1,
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2",
     .panel0 = "101",
     .clientOpen = true},
    {.name = "two-member ring: the own address is skipped, the other is next again",
     .list = "10.0.0.2,10.0.0.1",
     .steps = {Timeout()},
     .tokens = 1,
     .broadcasts = {kBcast + "A", kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.2,10.0.0.1"},
    {.name = "own address skipped after a failure",
     .list = "10.0.0.2,10.0.0.1,10.0.0.3",
     .steps = {Error(kReset)},
     .tokens = 1,
     .broadcasts = {kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.2,10.0.0.1",
     .panel0 = "10054",
     .clientOpen = true},
    {.name = "own address twice in a row: both skipped",
     .list = "10.0.0.2,10.0.0.1,10.0.0.1,10.0.0.3",
     .steps = {Timeout()},
     .tokens = 1,
     .broadcasts = {kBcast + "A", kBcast + "XX - 10.0.0.2"},
     .listAfter = "10.0.0.3,10.0.0.2,10.0.0.1,10.0.0.1"},
    {.name = "list of nothing but the own address: the skip ends",
     .list = "10.0.0.1,10.0.0.1,10.0.0.1",
     .retryCount = 0,
     .broadcasts = {kBcast + "XX - 10.0.0.1"},
     .listAfter = "10.0.0.1,10.0.0.1,10.0.0.1"},
};

class HandOver : public testing::TestWithParam<Case> {};

// Plays one hand-over from start to end. The steps stand in for the network, and the checks then
// compare what was sent, the node's state and the display with the case.
TEST_P(HandOver, Outcome) {
  const Case& c = GetParam();
  NodeFixture f(kRing, A);
  const NodeState& s = f.node.state();
  f.SetRetryCount(c.retryCount);
  // A watchdog firing moves the list on too, which would spoil listAfter.
  f.SilenceWatchdog();
  f.client.openError = c.openError;
  f.client.sendError = c.sendError;
  // Set before the token is held, so that the numbering starts with the first broadcast of the
  // run.
  f.server.FailSends(c.fail);
  // All attempts of a run go to the member that was next when it began. After a bypass the new
  // NextNode gets nothing until the next run.
  const std::string next = FirstEntry(c.list);

  f.HoldToken(c.list);
  // One send interval: the hand-over begins exactly at its end, and the first attempt is already
  // waiting when the loop starts.
  f.RunFor(1000);
  for (const Step& step : c.steps) {
    // Each step needs a pending receive. This also proves that a reply from a stranger leaves the
    // attempt waiting, and that after a time limit the next attempt starts with no further time
    // passing.
    ASSERT_TRUE(f.client.Waiting());
    switch (step.kind) {
      case Step::Timeout:
        // Exactly the time limit, so the attempt ends here and none of the next one's time is used
        // up.
        f.RunFor(s.ReceiveTimeout);
        break;
      case Step::Reply:
        f.client.Reply(step.data, step.from);
        break;
      case Step::Error:
        f.client.Error(step.data);
        break;
    }
  }

  EXPECT_FALSE(f.node.HandOverRunning());
  // The parentheses pick the constructor that takes a count and a value: tokens copies of the same
  // send, or an empty vector for 0.
  EXPECT_EQ(f.ClientSends(),
            std::vector<std::string>(static_cast<std::size_t>(c.tokens), next + ":5000 " + c.list));
  EXPECT_EQ(f.ServerSends(), c.broadcasts);
  // The timer is enabled just as long as the node holds the token, so it stands for being master.
  EXPECT_EQ(f.node.tmrAutoSend().Enabled(), c.masterAfter);
  EXPECT_EQ(s.ServerList, c.listAfter);
  EXPECT_EQ(s.NextNode, FirstEntry(c.listAfter));
  EXPECT_EQ(f.node.display().staStatus[0], c.panel0);
  EXPECT_EQ(f.client.IsOpen(), c.clientOpen);
  // Every retry notice that went out is shown here too, with a repaint while the node waits.
  const auto retries = std::count(c.broadcasts.begin(), c.broadcasts.end(), kBcast + "A");
  // A notice whose broadcast threw is not counted: the exception comes before the label is set and
  // the repaint is made.
  EXPECT_EQ(f.op.repaints, retries);
  EXPECT_EQ(f.node.display().lblRetry, retries > 0);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, HandOver, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique. Other characters become underscores, and the index in front
                           // keeps names apart that would then be equal, as in
                           // 7_ok_in_lower_case_fails_the_attempt.
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return std::to_string(info.index) + "_" + n;
                         });

TEST(HandOverRuns, ClientLeftOpenByAFailureServesTheNextRun) {
  NodeFixture f(kRing, A);
  f.SilenceWatchdog();
  f.HoldToken(kHolding);
  f.RunFor(1000);
  f.client.Error(kReset);
  ASSERT_TRUE(f.client.IsOpen());

  f.RunFor(1000);  // the token is kept for one more interval, then goes to c
  ASSERT_TRUE(f.client.Waiting());
  f.client.Reply("OK", C);
  // One open and one close over two runs: the second run uses the client the failure left open,
  // and closes it after the OK.
  EXPECT_EQ(f.client.opens, 1);
  EXPECT_EQ(f.client.closes, 1);
  EXPECT_EQ(f.ClientSends(),
            (std::vector<std::string>{"10.0.0.2:5000 " + kHolding,
                                      "10.0.0.3:5000 10.0.0.3,10.0.0.1,10.0.0.2"}));
  EXPECT_EQ(f.node.display().staStatus[0], "OK");
}

// The interval counts from the end of the run, not from its start: the run ends at 1600, so the
// next one is due at 2600 and nothing may fire at 2599.
TEST(HandOverRuns, KeptTokenIsTriedAgainOneIntervalAfterTheRunEnds) {
  NodeFixture f(kRing, A);
  f.SilenceWatchdog();
  f.SetRetryCount(3);
  f.HoldToken(kHolding);
  f.RunFor(1000 + 3 * 200);  // three attempts time out; the run ends at 1600
  f.RunFor(999);
  EXPECT_EQ(f.AutoSendFires(), std::vector<std::int64_t>{1000});
  f.RunFor(1);
  EXPECT_EQ(f.AutoSendFires(), (std::vector<std::int64_t>{1000, 2600}));
}

// The cases fit one rule: skip the "#" and the one character after it, then take everything up to
// the first CR. In "n # 12\r" that skips the blank and leaves "12"; in "#  \r" the second blank is
// what remains. Without a "#" the count starts as if it stood just before the text, so "ab\rcd"
// gives "b". Where the CR is absent or comes too early, the result is empty.
TEST(HandOverRuns, ErrorNumberIsCutOutOfTheMessage) {
  const struct {
    std::string message, panel;
  } cases[] = {
      {kReset, "10054"},
      {SocketErrorMessage(0, ""), "0"},
      {"Socket Error # 10054", ""},  // no CR
      {"Cannot allocate socket.", ""},
      {"Package Size Too Big.", ""},
      {"", ""},
      {"#\r", ""},
      {"# \r", ""},
      {"#  \r", " "},
      {"ab\rcd", "b"},  // no "#": from the second character, up to the CR
      {"x\r#12", ""},   // CR before the "#"
      {"#1234567", ""},
      {"n # 12\r\n# 34\r", "12"},
      {"# 9\r", "9"},
      {"#\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorNumberOf(c.message), c.panel) << c.message;
}

// The node at a holds the token from 0 on; its hand-over runs from 1000 to 1600 (three
// attempts of 200 ms without an answer).
struct BusyMaster : NodeFixture {
  BusyMaster() : NodeFixture(kRing, A) {
    SetRetryCount(3);
    // The token arrives with a, its receiver, in front. The node moves itself to the end, so from
    // 0 on it holds 2,3,1 with b next.
    Deliver("10.0.0.1,10.0.0.2,10.0.0.3", C);
  }
};

TEST(HandOverBlocks, DatagramsWaitAndComeInOrderThenTheTimersThatCameDue) {
  BusyMaster f;
  f.SilenceWatchdog();
  f.RunTo(950);
  f.Deliver("B10.0.0.1,10.0.0.2,10.0.0.3", A);  // own beat: the flash runs across 1000
  ASSERT_TRUE(f.node.tmrAutoSend().Enabled());
  f.RunTo(1100);
  ASSERT_TRUE(f.node.HandOverRunning());
  // Taken once the hand-over is running, so that only images set after this point are compared
  // below.
  const std::size_t images = f.op.trayImages.size();
  f.Deliver("B10.0.0.3,10.0.0.1,10.0.0.2", C);
  f.RunTo(1300);
  f.Deliver("B10.0.0.2,10.0.0.3,10.0.0.1", B);
  // The last millisecond of the third attempt. Both beats and the flash tick are overdue by now,
  // and none may have had an effect.
  f.RunTo(1599);
  EXPECT_TRUE(f.node.HandOverRunning());
  EXPECT_EQ(f.op.trayImages.size(), images);  // no flash tick, no beat
  EXPECT_EQ(f.node.display().lblActivMaster, A);
  EXPECT_EQ(f.node.state().ServerList, "10.0.0.2,10.0.0.3,10.0.0.1");

  f.RunTo(1600);
  EXPECT_FALSE(f.node.HandOverRunning());
  const std::vector<TrayImage> after(f.op.trayImages.begin() + images, f.op.trayImages.end());
  // Both beats, then the one flash tick that came due meanwhile.
  EXPECT_EQ(after, (std::vector<TrayImage>{TrayImage::OK1, TrayImage::OK1, TrayImage::Ok2}));
  // b's beat came last and so was handled last; in the other order the label would show c.
  EXPECT_EQ(f.node.display().lblActivMaster, B);
  // This is what the bypass made of 2,3,1, not the list that b's beat carried.
  EXPECT_EQ(f.node.state().ServerList, "10.0.0.3,10.0.0.1,10.0.0.2");
  EXPECT_FALSE(f.node.tmrAutoSend().Enabled());  // c's beat differed from the kept token
}

// Waiting datagrams are handled before timers that are due, so one that arrives after the
// watchdog's due time can still restart it and prevent the firing.
TEST(HandOverBlocks, WatchdogThatCameDueFiresAfterwardUnlessADatagramRestartedIt) {
  for (const bool datagram : {false, true}) {
    SCOPED_TRACE(datagram ? "with a datagram meanwhile" : "without");
    BusyMaster f;
    f.SetWatchdogPeriod(1250);  // due at 1250, inside the hand-over
    f.RunTo(1300);
    ASSERT_TRUE(f.node.HandOverRunning());
    // Arrives 50 ms after the watchdog came due, while the firing is still held back by the
    // hand-over.
    if (datagram) f.Deliver("R", C);
    f.RunTo(1599);
    EXPECT_EQ(f.node.state().ServerList, "10.0.0.2,10.0.0.3,10.0.0.1");
    f.RunTo(1600);
    ASSERT_FALSE(f.node.HandOverRunning());
    // The bypass left c,a,b; a watchdog firing moves it on once more.
    EXPECT_EQ(f.node.state().ServerList,
              datagram ? "10.0.0.3,10.0.0.1,10.0.0.2" : "10.0.0.1,10.0.0.2,10.0.0.3");
    // c in both cases: the firing moves the list on to begin with a but leaves NextNode as the
    // bypass set it, so the two differ here.
    EXPECT_EQ(f.node.state().NextNode, C);
  }
}

}  // namespace
}  // namespace pulsefold
