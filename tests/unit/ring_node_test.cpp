// conServerUDPRead: what a node does with each datagram it receives.
#include "ring/ring_node.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <ostream>

#include "node_fixture.h"
#include "ring/datagram.h"

namespace pulsefold {
namespace {

using test::NodeFixture;

const std::string A = "10.0.0.1", B = "10.0.0.2", C = "10.0.0.3";
const std::string kRing = "10.0.0.1,10.0.0.2,10.0.0.3";
const std::string kTokenToB = "10.0.0.2,10.0.0.3,10.0.0.1";  // a hands on to b
// Matches the start of a line from ServerSends; the trailing blank parts the address from the
// payload. Port 5000 is the default localPort, since a beat goes out to the port its token came in
// on.
const std::string kBcast = "255.255.255.255:5000 ";
const AliasTable kNames = {A, "Alpha", B, "Beta", C, "Gamma"};

// A ring list of exactly `size` bytes (at least 32) whose first entry is b.
std::string TokenOfSize(std::size_t size) {
  std::string list = B;
  while (size - list.size() >= 24) list += ",1.1.1.1";
  // The loop stops with 16 to 23 bytes to fill. This entry takes 8 of them and leaves 8 to 15,
  // which one comma, three dots and 4 to 11 digits can make up exactly.
  list += ",1.1.1.1";
  // One more address of the length that is left: four parts of one to three digits.
  std::size_t digits = size - list.size() - 4;
  list += ',';
  for (int part = 0; part < 4; ++part) {
    // Holds back one digit for each part still to come, so none ends up empty. With 5 digits the
    // parts get 2, 1, 1 and 1.
    const std::size_t n = std::min<std::size_t>(3, digits - (3 - part));
    list += std::string(n, '1') + (part < 3 ? "." : "");
    digits -= n;
  }
  return list;
}

struct In {
  std::string data;
  std::string from = A;
  std::uint16_t fromPort = 40000;
  std::uint16_t localPort = 5000;
};

// An optional that is left out is not checked. The vectors sent, offline, logs and notices are
// compared in every case, so leaving one out asserts that it is empty. Designated initialisers
// must follow the order of declaration, so a new field has to be placed where the cases can name
// it in sequence.
struct Case {
  const char* name;
  // Before: the node at `own` in kRing handles `prelude`; then `list` replaces its list (and
  // NextNode follows), `master` starts its hand-over countdown, `fail` makes sends fail.
  std::string own = B;
  AliasTable aliases{};
  std::vector<In> prelude{};
  // Absent and empty differ: without a value the list stays as the prelude left it, while ""
  // really empties it.
  std::optional<std::string> list{};
  bool master = false;
  // Indices of the sends that fail, 0 being the first. For a token, {0} is the OK to its giver and
  // {1} the broadcast beat.
  std::set<int> fail{};
  std::vector<In> in{};
  // After `in`. Records (sends, log lines, notices) count from the start of `in`.
  std::vector<std::string> sent{};
  std::optional<std::string> listAfter{}, next{}, last{};
  std::optional<bool> masterAfter{};
  std::optional<std::string> active{}, nextLabel{}, byPassIP{};
  std::optional<bool> retry{}, bypass{};
  std::optional<Color> panel{};
  std::vector<std::string> offline{}, logs{}, notices{};
  // False means the datagrams left the watchdog's first deadline of 1000 alone, which is how a
  // case shows that they were dropped early.
  bool watchdogRestarted = true;
};

const Case kCases[] = {
    // Tokens.
    {.name = "token: answered to its sender, beaten, taken",
     .in = {{kTokenToB, A, 40123}},
     .sent = {"10.0.0.1:40123 OK", kBcast + "B" + kTokenToB},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2",
     .next = C,
     .last = kTokenToB,
     .masterAfter = true},
    {.name = "token: the beat goes to the port of the binding it arrived on",
     .in = {{kTokenToB, A, 40123, 6000}},
     .sent = {"10.0.0.1:40123 OK", "255.255.255.255:6000 B" + kTokenToB}},
    {.name = "token twice in a row: the second is neither answered nor beaten",
     .in = {{kTokenToB}, {kTokenToB}},
     .sent = {"10.0.0.1:40000 OK", kBcast + "B" + kTokenToB},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2",
     .masterAfter = true},
    // The sender's repeated attempt: it missed the answer, but the token was taken once.
    {.name = "token, retry notice, token: the second copy is answered, not beaten again",
     .in = {{kTokenToB}, {"A"}, {kTokenToB}},
     .sent = {"10.0.0.1:40000 OK", kBcast + "B" + kTokenToB, "10.0.0.1:40000 OK"},
     .masterAfter = true,
     .retry = true},
    {.name = "token of 8192 bytes is handled",
     .in = {{TokenOfSize(8192)}},
     .sent = {"10.0.0.1:40000 OK", kBcast + "B" + TokenOfSize(8192)},
     .masterAfter = true},
    {.name = "datagram of 8193 bytes is discarded unseen",
     .in = {{TokenOfSize(8193)}},
     .listAfter = kRing,
     .last = "",
     .masterAfter = false,
     .watchdogRestarted = false},
    {.name = "empty payload: nothing at all, not even a watchdog restart",
     .in = {{""}},
     .listAfter = kRing,
     .last = "",
     .watchdogRestarted = false},
    {.name = "reply that cannot be sent: no beat, no list change",
     .fail = {0},
     .in = {{kTokenToB}},
     .listAfter = kRing,
     .last = kTokenToB,
     .masterAfter = false},
    {.name = "beat that cannot be broadcast: answered, not taken",
     .fail = {1},
     .in = {{kTokenToB}},
     .sent = {"10.0.0.1:40000 OK"},
     .listAfter = kRing,
     .masterAfter = false},

    // Beats.
    {.name = "own beat after taking the token keeps it",
     .in = {{kTokenToB}, {"B" + kTokenToB, B, 5000}},
     .sent = {"10.0.0.1:40000 OK", kBcast + "B" + kTokenToB},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2",
     .next = C,
     .masterAfter = true,
     .active = B,
     .nextLabel = C,
     .retry = false,
     .bypass = false,
     .panel = Color::Lime},
    {.name = "foreign beat whose rotated list differs takes the token away",
     .list = "10.0.0.3,10.0.0.1,10.0.0.2",
     .master = true,
     .in = {{"B10.0.0.3,10.0.0.1,10.0.0.2", C}},
     .listAfter = kRing,
     .next = A,
     .masterAfter = false,
     .active = C,
     .nextLabel = A},
    {.name = "foreign beat whose rotated list is the node's own leaves the token",
     .list = kRing,
     .master = true,
     .in = {{"B10.0.0.3,10.0.0.1,10.0.0.2", C}},
     .listAfter = kRing,
     .masterAfter = true},
    {.name = "beat whose master is listed offline: removed, Connected line, lime notice",
     .own = A,
     .aliases = kNames,
     .prelude = {{"B10.0.0.2,10.0.0.3,10.0.0.1", B}, {"XX - 10.0.0.3", B}},
     .in = {{"B10.0.0.3,10.0.0.1,10.0.0.2", C}},
     .listAfter = kRing,
     .next = A,
     .active = "Gamma",
     .nextLabel = "Alpha",
     .logs = {"Connected : Beta to Gamma"},
     .notices = {"lime:Gamma ONLINE"}},
    {.name = "offline host found without regard to case",
     .aliases = {"10.0.0.3", "printer", "10.0.0.4", "PRINTER"},
     .prelude = {{"XX - 10.0.0.3"}},
     .in = {{"B10.0.0.4,10.0.0.1"}},
     .logs = {"Connected : 10.0.0.1 to PRINTER"},
     .notices = {"lime:PRINTER ONLINE"}},
    // Before the first beat the label reads "????"; the log names the master all the same.
    {.name = "first beat after start-up names the master that sent the last notice",
     .aliases = kNames,
     .prelude = {{"XX - 10.0.0.3", A}},
     .in = {{"B10.0.0.3,10.0.0.1,10.0.0.2", C}},
     .logs = {"Connected : Alpha to Gamma"},
     .notices = {"lime:Gamma ONLINE"}},
    {.name = "bypass notice before any beat names its sender, the label stays ????",
     .aliases = kNames,
     .in = {{"XX - 10.0.0.3", A}},
     .active = "????",
     .offline = {"Gamma"},
     .logs = {"Broken : Alpha to Gamma"},
     .notices = {"red:Gamma OFFLINE"}},
    {.name = "this node's own bypass notice before any beat names this node",
     .aliases = kNames,
     .in = {{"XX - 10.0.0.3", B}},
     .active = "????",
     .offline = {"Gamma"},
     .logs = {"Broken : Beta to Gamma"},
     .notices = {"red:Gamma OFFLINE"}},
    {.name = "beat whose master is not listed offline logs and shows nothing",
     .prelude = {{"XX - 10.0.0.3"}},
     .in = {{"B" + kRing}},
     .offline = {C}},
    {.name = "beat B alone: no ring list, dropped unseen",
     .in = {{"B"}},
     .listAfter = kRing,
     .last = "",
     .watchdogRestarted = false},
    {.name = "beat of a stopped ring: the list is Z, nobody's address comes first",
     .in = {{"BZ", C}},
     .listAfter = "Z,",
     .next = "Z",
     .active = "",
     .nextLabel = "Z"},

    // Bypass notices.
    {.name = "bypass of a member not yet offline: listed, Broken line, red notice",
     .own = C,
     .aliases = kNames,
     .prelude = {{"B" + kRing}},
     .in = {{"XX - 10.0.0.2"}},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2",
     .next = C,
     .active = "Alpha",
     .nextLabel = "Gamma",
     .byPassIP = "Beta",
     .retry = false,
     .bypass = true,
     .panel = Color::Red,
     .offline = {"Beta"},
     .logs = {"Broken : Alpha to Beta"},
     .notices = {"red:Beta OFFLINE"}},
    {.name = "second bypass of a listed member: red again, nothing logged or shown",
     .own = C,
     .aliases = kNames,
     .prelude = {{"B" + kRing}, {"XX - 10.0.0.2"}, {"A"}},
     .in = {{"XX - 10.0.0.2"}},
     .listAfter = kRing,
     .nextLabel = "Alpha",
     .byPassIP = "Beta",
     .retry = false,
     .bypass = true,
     .panel = Color::Red,
     .offline = {"Beta"}},
    {.name = "the master that sent the notice keeps its list",
     .own = A,
     .aliases = kNames,
     .prelude = {{"B" + kRing}},
     .list = "10.0.0.3,10.0.0.1,10.0.0.2",
     .in = {{"XX - 10.0.0.2"}},
     .listAfter = "10.0.0.3,10.0.0.1,10.0.0.2",
     .next = C,
     .nextLabel = "Gamma",
     .offline = {"Beta"},
     .logs = {"Broken : Alpha to Beta"},
     .notices = {"red:Beta OFFLINE"}},
    // A bypass notice names one dotted address; anything else is dropped unseen.
    {.name = "blanks around the address: dropped",
     .aliases = kNames,
     .in = {{"XX -  10.0.0.3 \t"}},
     .last = "",
     .watchdogRestarted = false},
    {.name = "X alone: dropped", .in = {{"X"}}, .last = "", .watchdogRestarted = false},
    {.name = "XX - with nothing after it: dropped",
     .in = {{"XX - "}},
     .last = "",
     .watchdogRestarted = false},
    {.name = "a stray text from a member's address: no token, no beat",
     .in = {{"hello"}, {"Bhello"}, {"B10.0.0.3,,10.0.0.1"}, {"10.0.0.2,10.0.0.3,"}},
     .listAfter = kRing,
     .last = "",
     .masterAfter = false,
     .watchdogRestarted = false},
    {.name = "the same notice twice in a row counts once",
     .in = {{"XX - 10.0.0.3"}, {"XX - 10.0.0.3"}},
     .listAfter = "10.0.0.2,10.0.0.3,10.0.0.1",
     .offline = {C},
     .logs = {"Broken : 10.0.0.1 to 10.0.0.3"},
     .notices = {"red:10.0.0.3 OFFLINE"}},

    // Retry, reset, stop.
    {.name = "retry notice shows Retry", .in = {{"A"}}, .listAfter = kRing, .retry = true},
    {.name = "a beat hides Retry and Bypass",
     .prelude = {{"XX - 10.0.0.9"}},
     .in = {{"A"}, {"B" + kRing}},
     .retry = false,
     .bypass = false,
     .offline = {"10.0.0.9"}},
    {.name = "a bypass notice hides Retry",
     .in = {{"A"}, {"XX - 10.0.0.9"}},
     .retry = false,
     .bypass = true,
     .offline = {"10.0.0.9"},
     .logs = {"Broken : 10.0.0.1 to 10.0.0.9"},
     .notices = {"red:10.0.0.9 OFFLINE"}},
    {.name = "reset changes nothing but the repeat filter and the watchdog",
     .master = true,
     .in = {{"R"}},
     .listAfter = kRing,
     .last = "R",
     .masterAfter = true,
     .retry = false,
     .bypass = false},
    {.name = "stop: answered, beaten, then no token and an empty list",
     .master = true,
     .in = {{"Z"}},
     .sent = {"10.0.0.1:40000 OK", kBcast + "BZ"},
     .listAfter = "",
     .masterAfter = false},
    {.name = "stop with more after the Z is a token and a stop",
     .in = {{"Z,10.0.0.2"}},
     .sent = {"10.0.0.1:40000 OK", kBcast + "BZ,10.0.0.2"},
     .listAfter = "",
     .masterAfter = false},

    // Senders.
    {.name = "stranger: dropped before the repeat filter, no watchdog restart",
     .in = {{kTokenToB, "10.9.9.9"}},
     .listAfter = kRing,
     .last = "",
     .masterAfter = false,
     .watchdogRestarted = false},
    {.name = "a stranger's copy does not make the member's copy a repeat",
     .in = {{kTokenToB, "10.9.9.9"}, {kTokenToB}},
     .sent = {"10.0.0.1:40000 OK", kBcast + "B" + kTokenToB},
     .masterAfter = true},
    {.name = "a stranger's notice between two copies does not pass the second",
     .in = {{kTokenToB}, {"A", "10.9.9.9"}, {kTokenToB}},
     .sent = {"10.0.0.1:40000 OK", kBcast + "B" + kTokenToB},
     .retry = false},
    {.name = "sender that is no address is dropped",
     .in = {{"A", ""}, {"A", "10.0.0.1 "}, {"A", "host-a"}},
     .retry = false,
     .watchdogRestarted = false},
    {.name = "own address accepted", .in = {{"A", B}}, .retry = true},
    {.name = "loopback accepted", .in = {{"A", "127.0.0.1"}}, .retry = true},
    {.name = "member of the current list only accepted",
     .list = "10.0.0.7,10.0.0.2",
     .in = {{"A", "10.0.0.7"}},
     .retry = true},
    {.name = "configured member no longer in the current list accepted",
     .list = "",
     .in = {{"A", C}},
     .retry = true},
};

// T is deduced from both arguments, so `got` must have exactly the type inside the optional. This
// is why ServerList and LastDatagram are passed through str().
template <class T>
void ExpectIf(const std::optional<T>& want, const T& got, const char* what) {
  if (want) {
    EXPECT_EQ(got, *want) << what;
  }
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no node, because the node depends on the case's `own`, which the test body reads from the
// parameter.
class Handling : public testing::TestWithParam<Case> {};

// Runs one case on a fixed time line: prelude at 0, the datagrams under test at 500, the watchdog
// check at 1100.
TEST_P(Handling, Datagrams) {
  const Case& c = GetParam();
  NodeFixture f(kRing, c.own);
  f.SetAliases(c.aliases);
  // Far longer than the 1100 ms a case lasts, so no hand-over can change the list or the timer
  // while the case is checked.
  f.SetHandOverPeriod(100000);
  for (const In& d : c.prelude) f.Deliver(d.data, d.from, d.fromPort, d.localPort);
  // The wait also tells restarts apart. A prelude datagram at 0 leaves the watchdog due at 1000,
  // whereas one of the datagrams under test moves it to 1500.
  f.RunFor(500);  // any flash of the prelude is over
  if (c.list) f.SetList(*c.list);
  if (c.master) f.HoldToken();
  // Only the records are cleared. The offline list and the labels are state and carry over, so a
  // member that the prelude put offline must still appear in the expected `offline` unless a beat
  // brings it back.
  f.server.sent.clear();
  f.op.logLines.clear();
  f.op.notices.clear();
  // Set after the prelude, so that its answers and beats still go out.
  f.server.FailSends(c.fail);

  for (const In& d : c.in) f.Deliver(d.data, d.from, d.fromPort, d.localPort);

  // State and display are read before the clock moves on, while a flash of the heartbeat panel
  // still shows its colour.
  const NodeState& s = f.node.state();
  const StatusDisplay& d = f.node.display();
  EXPECT_EQ(f.ServerSends(), c.sent);
  ExpectIf(c.listAfter, s.ServerList.str(), "ServerList");
  ExpectIf(c.next, s.NextNode, "NextNode");
  ExpectIf(c.last, s.LastDatagram.str(), "LastDatagram");
  // Holding the token is read off the hand-over timer: the node counts as master while that
  // countdown runs.
  ExpectIf(c.masterAfter, f.node.tmrAutoSend().Enabled(), "tmrAutoSend enabled");
  ExpectIf(c.active, d.lblActivMaster, "lblActivMaster");
  ExpectIf(c.nextLabel, d.lblNextMaster, "lblNextMaster");
  ExpectIf(c.byPassIP, d.lblByPassIP, "lblByPassIP");
  ExpectIf(c.retry, d.lblRetry, "lblRetry shown");
  ExpectIf(c.bypass, d.lblBypass, "lblBypass shown");
  if (c.panel) {
    // Compared by name, so a failure shows the colour as text rather than a number.
    EXPECT_STREQ(ColorName(d.panHeartBeat), ColorName(*c.panel));
  }
  EXPECT_EQ(d.lstOffline, c.offline);
  EXPECT_EQ(f.LogTexts(), c.logs);
  EXPECT_EQ(f.Notices(), c.notices);
  // Holds for dropped datagrams too: whatever arrives, the node goes on watching for silence.
  EXPECT_TRUE(f.node.tmrWatchdog().Enabled());

  // The watchdog was started at 0 with a period of 1000; a restart at 500 moves it to 1500.
  f.RunFor(600);
  // The clock now reads 1100, past the first deadline and short of the moved one, so the list is
  // either empty or exactly {1000}.
  const std::vector<std::int64_t> fired = f.WatchdogFires();
  if (c.watchdogRestarted) {
    // The message is evaluated only when the check fails, and then `fired` has an element, so
    // front() is not called on an empty vector.
    EXPECT_TRUE(fired.empty()) << "fired at " << fired.front();
  } else {
    EXPECT_EQ(fired, std::vector<std::int64_t>{1000});
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Handling, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           // GoogleTest wants unique names of letters, digits and underscores. The
                           // index keeps two cases apart whose texts become equal; the first one
                           // is 0_token__answered_to_its_sender__beaten__taken.
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           // The index follows the table, so inserting a case renames the ones
                           // after it, which matters to a saved test filter.
                           return std::to_string(info.index) + "_" + n;
                         });

// Lower-case kind letters make tokens, and a token must be a ring list: these are dropped.
TEST(HandlingTokens, LowerCaseKindLettersAreTokensThatNoRingListStartsWith) {
  for (const char* payload : {"b", "x", "r", "a", "z"}) {
    // A new memory for each letter, so the classification cannot be influenced by the letter
    // before.
    SharedText last;
    // Two stages are checked: the classifier goes by the first character and says Token, and only
    // then does the node reject the payload for not being a ring list.
    EXPECT_EQ(ClassifyDatagram(MakePayload(payload), last), DatagramKind::Token) << payload;
    NodeFixture f(kRing, B);
    f.Deliver(payload, A);
    EXPECT_TRUE(f.ServerSends().empty()) << payload;
    EXPECT_EQ(f.node.state().ServerList, kRing) << payload;
    // Shows that the payload was refused for its shape; its sender is a member and would have been
    // accepted.
    EXPECT_EQ(f.node.counters().malformed, 1u) << payload;
  }
}

TEST(HandlingTokens, TokenWhileHoldingOneLeavesTheCountdownRunning) {
  NodeFixture f(kRing, B);
  f.HoldToken();  // hand-over due at 1000
  f.RunFor(600);
  f.Deliver(kTokenToB, A);
  // Brings the clock to 999. Had the token at 600 restarted the countdown, the hand-over would
  // come at 1600 and the check one millisecond later would fail.
  f.RunFor(399);
  EXPECT_TRUE(f.AutoSendFires().empty());
  f.RunFor(1);
  EXPECT_EQ(f.AutoSendFires(), std::vector<std::int64_t>{1000});
}

// Three nodes a, b and c joined by hand: every send is carried to its addressees.
class ThreeNodes {
 public:
  ThreeNodes() {
    for (NodeFixture* n : {&a, &b, &c}) {
      n->SetAliases({A, "alpha", B, "bravo", C, "charlie"});
      // The watchdog's first deadline of 1000 would otherwise fall at the same moment as a's
      // hand-over and mix a restart into the exchange.
      n->SilenceWatchdog();  // no silence in this exchange
    }
  }
  // Each node has its own virtual clock: running one leaves the time of the other two where it is.
  NodeFixture a{kRing, A}, b{kRing, B}, c{kRing, C};
  // While false, what a client endpoint sends to c is lost on the way. Broadcasts still reach c,
  // so it hears of its own bypass.
  bool tokenReachesC = false;

  // Carries what has been sent so far; returns every datagram carried, as "from>to data".
  std::vector<std::string> Carry() {
    std::vector<std::string> carried;
    // A delivery can cause new sends, so the nodes are visited again until a round moves nothing.
    // The limit of ten ends an exchange that would go on for ever.
    for (int round = 0; round < 10; ++round) {
      bool moved = false;
      for (NodeFixture* n : {&a, &b, &c}) {
        const std::string from = n->node.state().OwnIP;
        // The first use of a node creates counts of 0. They persist between calls, so a second
        // Carry returns only what was sent since the first.
        auto& [serverDone, clientDone] = done_[n];
        while (clientDone < n->client.sent.size()) {
          // Copied, not referenced: the delivery below can add to the same vector and move its
          // elements. The loop reads size() anew for the same reason.
          const sim::Sent s = n->client.sent[clientDone++];
          carried.push_back(from + ">" + s.ip + " " + s.data);
          moved = true;
          // Comes after the push_back, so a lost token is still listed among the datagrams
          // carried.
          if (s.ip == C && !tokenReachesC) continue;
          if (NodeFixture* to = ByIp(s.ip)) to->Deliver(s.data, from, 40001, s.port);
        }
        while (serverDone < n->server.sent.size()) {
          const sim::Sent s = n->server.sent[serverDone++];
          carried.push_back(from + ">" + s.ip + " " + s.data);
          moved = true;
          if (s.ip == "255.255.255.255") {
            // The sender hears its own broadcast as well, so the exchange also covers a master
            // receiving its own beat and its own notices.
            for (NodeFixture* to : {&a, &b, &c}) to->Deliver(s.data, from, 5000, s.port);
          } else if (NodeFixture* to = ByIp(s.ip)) {
            // What a server endpoint sends to a single address is an answer, so it goes to the
            // client endpoint that is waiting there, not to the other server.
            to->client.Reply(s.data, from);
          }
        }
      }
      if (!moved) break;
    }
    return carried;
  }

 private:
  NodeFixture* ByIp(const std::string& ip) {
    for (NodeFixture* n : {&a, &b, &c})
      if (n->node.state().OwnIP == ip) return n;
    // An address outside the three nodes has no receiver; Carry lists such a datagram and delivers
    // it nowhere.
    return nullptr;
  }
  // Per node, how many sends have been carried: server first, client second, the order in which
  // Carry unpacks them.
  std::map<NodeFixture*, std::pair<std::size_t, std::size_t>> done_;
};

TEST(HandlingRing, HandOverAndBypassInARingOfThree) {
  ThreeNodes r;
  // a is master: list b,c,a, next b.
  for (NodeFixture* n : {&r.a, &r.b, &r.c}) n->SetList("10.0.0.2,10.0.0.3,10.0.0.1");
  r.a.HoldToken();
  // Reaches a's hand-over. The token waits in a's client records until Carry takes it to b, whose
  // answer and beat follow in the same call.
  r.a.RunFor(1000);
  EXPECT_EQ(r.Carry(), (std::vector<std::string>{
                           "10.0.0.1>10.0.0.2 10.0.0.2,10.0.0.3,10.0.0.1",
                           "10.0.0.2>10.0.0.1 OK",
                           "10.0.0.2>255.255.255.255 B10.0.0.2,10.0.0.3,10.0.0.1",
                       }));
  EXPECT_EQ(r.a.node.display().staStatus[0], "OK");
  EXPECT_FALSE(r.a.node.tmrAutoSend().Enabled());
  EXPECT_TRUE(r.b.node.tmrAutoSend().Enabled());  // b kept the token through its own beat
  EXPECT_FALSE(r.c.node.tmrAutoSend().Enabled());
  for (NodeFixture* n : {&r.a, &r.b, &r.c}) {
    EXPECT_EQ(n->node.state().ServerList, "10.0.0.3,10.0.0.1,10.0.0.2");
    EXPECT_EQ(n->node.state().NextNode, C);
    EXPECT_EQ(n->node.display().lblActivMaster, "bravo");
    EXPECT_EQ(n->node.display().lblNextMaster, "charlie");
  }

  // c is silent when b hands on.
  r.b.RunFor(1000);
  // The hand-over came at 1000 on b's clock and the receive timeout is 200. With a retry count of
  // 1, this single timeout brings both the retry notice and the bypass.
  r.b.RunFor(200);
  EXPECT_EQ(r.Carry(), (std::vector<std::string>{
                           "10.0.0.2>10.0.0.3 10.0.0.3,10.0.0.1,10.0.0.2",
                           "10.0.0.2>255.255.255.255 A",
                           "10.0.0.2>255.255.255.255 XX - 10.0.0.3",
                       }));
  for (NodeFixture* n : {&r.a, &r.b, &r.c}) {
    SCOPED_TRACE(n->node.state().OwnIP);
    // The list has moved on by one entry on every node, b included: b skipped c at the timeout and
    // must not skip again when its own notice comes back.
    EXPECT_EQ(n->node.state().ServerList, "10.0.0.1,10.0.0.2,10.0.0.3");
    EXPECT_EQ(n->node.display().lblNextMaster, "alpha");
    EXPECT_EQ(n->node.display().lblActivMaster, "bravo");
    if (n == &r.c) {  // named in the notice, it knows better than to list itself offline
      EXPECT_TRUE(n->node.display().lstOffline.empty());
      EXPECT_TRUE(n->LogTexts().empty());
      EXPECT_TRUE(n->Notices().empty());
      continue;
    }
    EXPECT_EQ(n->node.display().lstOffline, std::vector<std::string>{"charlie"});
    EXPECT_EQ(n->LogTexts(), std::vector<std::string>{"Broken : bravo to charlie"});
    EXPECT_EQ(n->Notices(), std::vector<std::string>{"red:charlie OFFLINE"});
  }
  // After the bypass b is still master and counts down to its next hand-over, now to a.
  EXPECT_TRUE(r.b.node.tmrAutoSend().Enabled());
}

TEST(HandlingRing, RestartedMasterDoesNotSkipTwiceOnItsOwnBypassNotice) {
  // A master that restarted the heartbeat has seen no beat: its caption is still "????".
  NodeFixture f("10.0.0.1,10.0.0.2,10.0.0.3", "10.0.0.1");
  // Master at 1000, hand-over at 1500, timeout at 1700: the run to 1750 covers just one attempt.
  f.SetHandOverPeriod(500);
  f.RunFor(1000);  // the watchdog makes this node master
  f.RunFor(750);   // one attempt to 10.0.0.2 times out: bypass
  ASSERT_EQ(f.node.display().lblActivMaster, "????");
  ASSERT_EQ(f.node.state().ServerList, "10.0.0.3,10.0.0.1,10.0.0.2");
  ASSERT_EQ(f.server.sent.back().data, "XX - 10.0.0.2");
  // The node's own two broadcasts come back in the order they were sent.
  f.Deliver("A", "10.0.0.1");
  f.Deliver("XX - 10.0.0.2", "10.0.0.1");
  EXPECT_EQ(f.node.state().ServerList, "10.0.0.3,10.0.0.1,10.0.0.2");
  EXPECT_EQ(f.node.state().NextNode, "10.0.0.3");
  EXPECT_EQ(f.node.display().lblNextMaster, "10.0.0.3");
  // The same notice from another member moves the list on, as on every other node.
  f.Deliver("R", "10.0.0.3");
  f.Deliver("XX - 10.0.0.2", "10.0.0.3");
  EXPECT_EQ(f.node.state().NextNode, "10.0.0.1");
}

}  // namespace
}  // namespace pulsefold
