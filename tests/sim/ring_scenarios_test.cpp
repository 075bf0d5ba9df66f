// Whole rings on the virtual LAN: election, failure and return, partitions, stop, token
// conflicts, and traffic from outside the ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ring/datagram.h"
#include "ring_fixture.h"

namespace pulsefold {
namespace {

using sim::HostEvent;
using test::RingFixture;

// Records who takes a token, in order, and when.
struct TakerLog : sim::LanObserver {
  explicit TakerLog(sim::VirtualLan& lan) : lan_(lan) { lan.AddObserver(this); }
  void OnHolding(int host, bool holding) override {
    if (holding) takers.push_back({host, lan_.scheduler().Now()});
  }
  struct Take {
    int host;
    std::int64_t at;
  };
  std::vector<Take> takers;
  sim::VirtualLan& lan_;
};

TEST(RingStartup, FirstMemberStartsAfterOnePeriodAndEveryNodeIsMasterInTurn) {
  RingFixture f(4);
  TakerLog takes(f.lan);
  f.lan.StartAll();
  const std::int64_t restart = 1000 + f.Period();  // start-up one second after the start
  f.lan.RunUntilTime(restart - 1);
  for (int k = 1; k <= 4; ++k) EXPECT_TRUE(f.Logged(k).empty()) << "host " << k;
  f.lan.RunUntilTime(restart);
  EXPECT_EQ(f.Logged(1), std::vector<std::string>{"Reanimate Heartbeat !"});
  EXPECT_EQ(f.CountNotices(1, Color::Yellow, "Reanimate Heartbeat !"), 1);
  ASSERT_EQ(takes.takers.size(), 1u);
  EXPECT_EQ(takes.takers[0].host, 1);

  // Two rounds: 1, 2, 3, 4, 1, 2, 3, 4, each one heartbeat interval after the last.
  f.lan.RunFor(8 * f.settings.heartbeatInterval + 50);
  ASSERT_GE(takes.takers.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(takes.takers[i].host, static_cast<int>(i % 4) + 1) << "take " << i;
    if (i > 0) {
      const auto gap = takes.takers[i].at - takes.takers[i - 1].at;
      EXPECT_GE(gap, f.settings.heartbeatInterval);
      EXPECT_LE(gap, f.settings.heartbeatInterval + 2);
    }
  }
  // Nobody restarted the heartbeat a second time, and the displays agree.
  for (int k = 1; k <= 4; ++k) {
    EXPECT_EQ(f.CountLogged(k, "Reanimate Heartbeat !"), k == 1 ? 1 : 0) << "host " << k;
    EXPECT_EQ(f.Node(k).display().lblActivMaster, f.Node(1).display().lblActivMaster);
    EXPECT_EQ(f.Node(k).display().lblNextMaster, f.Node(1).display().lblNextMaster);
  }
  EXPECT_EQ(f.lan.MostTokensAlive(), 1);
}

// With the first `down` members not running, member down + 1 restarts the heartbeat at the
// end of its own (down + 1)-th silent period, and nobody earlier.
class StartWithMembersDown : public ::testing::TestWithParam<int> {};

TEST_P(StartWithMembersDown, TheFirstRunningMemberStartsAtItsOwnPlace) {
  const int down = GetParam();
  RingFixture f(4);
  for (int k = down + 1; k <= 4; ++k) f.lan.Start(k);
  const int starter = down + 1;
  const std::int64_t due = 1000 + starter * f.Period();
  f.lan.RunUntilTime(due - 1);
  for (int k = 1; k <= 4; ++k) EXPECT_TRUE(f.Logged(k).empty()) << "host " << k;
  EXPECT_EQ(f.lan.TokensAlive(), 0);
  f.lan.RunUntilTime(due);
  for (int k = starter; k <= 4; ++k)
    EXPECT_EQ(f.CountLogged(k, "Reanimate Heartbeat !"), k == starter ? 1 : 0) << "host " << k;
  EXPECT_TRUE(f.lan.Holding(starter));
  // Every member that is down is reported once by every running node, and the token goes on.
  f.lan.RunFor(3 * (4 * f.settings.heartbeatInterval +
                    2 * f.settings.retryCount * f.settings.receiveTimeout));
  for (int k = starter; k <= 4; ++k) {
    std::vector<std::string> offline;
    for (int d = 1; d <= down; ++d) {
      offline.push_back(f.Ip(d));
      EXPECT_EQ(f.CountNotices(k, Color::Red, f.Ip(d) + " OFFLINE"), 1) << "host " << k;
    }
    EXPECT_EQ(f.Node(k).display().lstOffline, offline) << "host " << k;
  }
  EXPECT_EQ(f.lan.MostTokensAlive(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ring, StartWithMembersDown, ::testing::Values(0, 1, 2));

// A member dies: every other node lists it offline once, logs "Broken : " once and shows the
// red notice once, whether the dead host stays silent or refuses the token. It comes back:
// every other node logs "Connected : " and shows the lime notice.
class MemberDiesAndReturns : public ::testing::TestWithParam<bool> {};

TEST_P(MemberDiesAndReturns, EveryNodeReportsItOnceEachWay) {
  const bool refuse = GetParam();
  RingFixture f(5);
  TakerLog takes(f.lan);
  f.lan.StartAll();
  ASSERT_TRUE(f.RunUntilTaken(1, 2, 30'000));  // the ring has gone round once
  f.lan.Kill(3, refuse);
  const std::int64_t killed = f.Now();
  const std::int64_t round =
      5 * f.settings.heartbeatInterval + f.settings.retryCount * f.settings.receiveTimeout;
  f.lan.RunFor(3 * round);

  const std::string dead = f.Ip(3);
  for (int k : {1, 2, 4, 5}) {
    EXPECT_EQ(f.Node(k).display().lstOffline, std::vector<std::string>{dead}) << "host " << k;
    EXPECT_EQ(f.CountLogged(k, "Broken : " + f.Ip(2) + " to " + dead), 1) << "host " << k;
    EXPECT_EQ(f.Logged(k).size(), k == 1 ? 2u : 1u) << "host " << k << ": nothing else";
    EXPECT_EQ(f.CountNotices(k, Color::Red, dead + " OFFLINE"), 1) << "host " << k;
  }
  // Host 2 took the token one interval after the kill and tried host 3 one interval later; a
  // silent host costs every attempt's time limit, a refusal only the way there and back.
  const std::int64_t tried = killed + 2 * f.settings.heartbeatInterval;
  const std::int64_t waited = refuse ? 1 : f.settings.retryCount * f.settings.receiveTimeout;
  const std::int64_t reported = f.lan.Log(1).back().atUs / 1000;
  EXPECT_GE(reported, tried + waited - 1);
  EXPECT_LE(reported, tried + waited + 2);
  // The token keeps going round the four that run.
  std::vector<int> after;
  for (const auto& t : takes.takers)
    if (t.at > killed) after.push_back(t.host);
  ASSERT_GE(after.size(), 8u);
  for (std::size_t i = 1; i < after.size(); ++i) EXPECT_NE(after[i], 3);
  EXPECT_EQ(f.lan.MostTokensAlive(), 1);

  f.lan.Restart(3);
  f.lan.RunFor(3 * round);
  for (int k : {1, 2, 4, 5}) {
    EXPECT_TRUE(f.Node(k).display().lstOffline.empty()) << "host " << k;
    EXPECT_EQ(f.CountLogged(k, "Connected : " + f.Ip(2) + " to " + dead), 1) << "host " << k;
    EXPECT_EQ(f.CountNotices(k, Color::Lime, dead + " ONLINE"), 1) << "host " << k;
  }
  EXPECT_TRUE(f.Node(3).display().lstOffline.empty());
  EXPECT_EQ(f.lan.MostTokensAlive(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ring, MemberDiesAndReturns, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Refusing" : "Silent"; });

TEST(RingPartition, EachSideRunsItsOwnTokenAndTheHealedRingEndsWithOne) {
  RingFixture f(6);
  f.lan.StartAll();
  ASSERT_TRUE(f.RunUntilTaken(1, 2, 30'000));
  f.lan.Partition({{1, 2, 3}, {4, 5, 6}});
  f.lan.RunFor(6 * f.Period());
  EXPECT_EQ(f.lan.TokensAlive(), 2) << "one token on each side";
  for (int k = 1; k <= 6; ++k) EXPECT_FALSE(f.Node(k).display().lstOffline.empty());

  f.lan.Heal();
  // Within a few rounds one token is left, and it stays one.
  const std::int64_t round = 6 * f.settings.heartbeatInterval;
  std::int64_t lastSeveral = f.Now();
  ASSERT_TRUE(f.lan.RunUntil(
      [&] {
        if (f.lan.TokensAlive() != 1) lastSeveral = f.Now();
        return f.Now() - lastSeveral > 3 * round;
      },
      30 * round));
  // Every member has been master since, so nobody is listed offline, and the lists agree.
  f.lan.RunFor(round);
  for (int k = 1; k <= 6; ++k) {
    EXPECT_TRUE(f.Node(k).display().lstOffline.empty()) << "host " << k;
    EXPECT_EQ(f.Node(k).display().lblActivMaster, f.Node(1).display().lblActivMaster);
  }
}

TEST(RingStop, AStopDatagramStopsTheRingForGood) {
  RingFixture f(4);
  f.checker.listsAreRotations = false;  // "Z" becomes every node's list
  f.lan.StartAll();
  ASSERT_TRUE(f.RunUntilTaken(2, 1, 30'000));
  // An operator's tool on host 1 sends the stop to host 3 while host 2 holds the token.
  f.lan.Inject(f.Ip(1), 40000, f.Ip(3), 5000, "Z");
  f.lan.RunFor(50);
  EXPECT_EQ(f.lan.TokensAlive(), 0);
  const auto sent = f.lan.counters().sent;
  f.lan.RunFor(20 * f.Period());
  EXPECT_EQ(f.lan.counters().sent, sent) << "nobody sends anything any more";
  EXPECT_EQ(f.lan.MostTokensAlive(), 1);
  for (int k = 1; k <= 4; ++k) {
    EXPECT_EQ(f.CountLogged(k, "Reanimate Heartbeat !"), k == 1 ? 1 : 0) << "host " << k;
    EXPECT_FALSE(f.Node(k).tmrAutoSend().Enabled());
  }
}

TEST(RingTimings, AHeartbeatIntervalLongerThanTheWatchdogPeriodGivesASecondToken) {
  auto s = RingFixture::Settings();
  s.heartbeatInterval = 1500;  // the watchdog period is 1000
  RingFixture f(4, s);
  f.lan.StartAll();
  f.lan.RunUntilTime(1000 + f.Period());
  ASSERT_TRUE(f.lan.Holding(1));
  // Host 1 still waits to hand on when the next silent period makes host 2 the member due.
  f.lan.RunUntilTime(1000 + 2 * f.Period());
  EXPECT_EQ(f.CountLogged(2, "Reanimate Heartbeat !"), 1);
  EXPECT_TRUE(f.lan.Holding(1));
  EXPECT_TRUE(f.lan.Holding(2));
  EXPECT_EQ(f.lan.TokensAlive(), 2);
}

// Counts the bypass notices each address gets.
struct BypassLog : sim::LanObserver {
  explicit BypassLog(sim::VirtualLan& lan) { lan.AddObserver(this); }
  void OnBroadcast(int, const std::string& data) override {
    if (data.rfind("XX - ", 0) == 0) ++about[data.substr(5)];
  }
  std::map<std::string, int> about;
};

TEST(RingTwoMembers, AMasterWithASilentPartnerKeepsTheTokenAndTriesItEveryRound) {
  RingFixture f(2);
  BypassLog bypasses(f.lan);
  f.lan.Start(1);
  f.lan.RunUntilTime(1000 + f.Period());
  ASSERT_TRUE(f.lan.Holding(1));
  const std::int64_t attempt =
      f.settings.heartbeatInterval + f.settings.retryCount * f.settings.receiveTimeout;
  f.lan.RunFor(5 * attempt);  // past the first rounds (see the test below)
  const int before = bypasses.about[f.Ip(2)];
  f.lan.RunFor(10 * attempt);
  EXPECT_EQ(bypasses.about[f.Ip(2)] - before, 10) << "one bypass of the partner per round";
  EXPECT_TRUE(f.lan.Holding(1));
  EXPECT_EQ(f.lan.MostTokensAlive(), 1);
  EXPECT_EQ(f.Node(1).state().NextNode, f.Ip(2));
  EXPECT_EQ(f.Node(1).display().lstOffline, std::vector<std::string>{f.Ip(2)});
  EXPECT_EQ(f.CountNotices(1, Color::Red, f.Ip(2) + " OFFLINE"), 1);

  // The partner comes up and takes the token.
  f.lan.Start(2);
  ASSERT_TRUE(f.RunUntilTaken(2, 1, 3 * attempt + 1000));
  f.lan.RunFor(10);
  const auto lines = f.Logged(1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) {
                            return l.rfind("Connected : ", 0) == 0 && l.ends_with(" to " + f.Ip(2));
                          }),
            1);
  EXPECT_EQ(f.CountNotices(1, Color::Lime, f.Ip(2) + " ONLINE"), 1);
  EXPECT_TRUE(f.Node(1).display().lstOffline.empty());
  f.lan.RunFor(4 * f.settings.heartbeatInterval);
  EXPECT_EQ(f.lan.MostTokensAlive(), 1);
}

// The log names the master (itself) although its label still reads "????".
// Fails: a master that restarted the heartbeat and has not seen a beat yet shows "????" as
// active master, so its own bypass notice does not look like its own and it moves its list on
// a second time. Here that is onto its own address: it hands the token to itself (which cannot
// answer while it waits), reports itself broken and offline, takes its own queued token, and
// its own beat conflicts with its list, so it drops the token until the watchdog restarts it.
// In a larger ring the member after the bypassed one is skipped without a word. The notice
// comes from this host's own address, which would tell the master that it is its own.
TEST(RingTwoMembers, AFreshMasterKnowsItsOwnBypassNotice) {
  RingFixture f(2);
  BypassLog bypasses(f.lan);
  f.lan.Start(1);
  const std::int64_t attempt =
      f.settings.heartbeatInterval + f.settings.retryCount * f.settings.receiveTimeout;
  f.lan.RunUntilTime(1000 + f.Period() + 10 * attempt);
  EXPECT_EQ(f.Logged(1), (std::vector<std::string>{"Reanimate Heartbeat !",
                                                   "Broken : " + f.Ip(1) + " to " + f.Ip(2)}));
  EXPECT_EQ(bypasses.about[f.Ip(1)], 0) << "the master bypassed itself";
  EXPECT_EQ(bypasses.about[f.Ip(2)], 10);
}

TEST(RingNeighbours, DatagramsFromOutsideTheRingChangeNothing) {
  // Ring A on hosts 1-3 and ring B on hosts 4-5 share the LAN and the port.
  RingFixture f(3);
  const std::string ringB = "10.77.0.4,10.77.0.5";
  for (const char* ip : {"10.77.0.4", "10.77.0.5"}) {
    const int k = f.lan.AddHost(ip, sim::MakeConfigText(ringB, ip, f.settings));
    f.checker.ringOf[k] = ringB;
  }
  f.lan.StartAll();
  ASSERT_TRUE(f.RunUntilTaken(1, 2, 30'000));
  ASSERT_TRUE(f.RunUntilTaken(4, 2, 30'000));
  EXPECT_EQ(f.lan.TokensAlive(), 2) << "one token in each ring";

  // A host outside both rings sends every kind of datagram to a member of ring A.
  const std::string outsider = "10.77.0.99";
  std::uint64_t dropped = f.Node(2).counters().dropped;
  for (const std::string d :
       {"10.77.0.2,10.77.0.3,10.77.0.1", "B10.77.0.9", "XX - 10.77.0.1", "A", "R", "Z"})
    f.lan.Inject(outsider, 40000, f.Ip(2), 5000, d);
  f.lan.Inject(outsider, 40000, "255.255.255.255", 5000, "XX - 10.77.0.3");
  f.lan.RunFor(20);
  EXPECT_GE(f.Node(2).counters().dropped, dropped + 7);
  EXPECT_TRUE(f.lan.Strays().empty()) << "no reply went to the outsider";

  f.lan.RunFor(10 * f.Period());
  for (int k = 1; k <= 5; ++k) {
    EXPECT_TRUE(f.Node(k).display().lstOffline.empty()) << "host " << k;
    EXPECT_EQ(f.CountLogged(k, "Reanimate Heartbeat !"), k == 1 || k == 4 ? 1 : 0);
  }
  EXPECT_EQ(f.lan.TokensAlive(), 2);
  EXPECT_EQ(f.lan.MostTokensAlive(), 2);
}

// Unicast mode on a LAN where every send takes the same time: the ring lives the same life,
// line for line and notice for notice, as with broadcasts, through a failure, a return, a
// partition and its healing.
TEST(RingUnicast, LivesTheSameLifeAsTheBroadcastRing) {
  struct Life {
    std::vector<std::vector<std::string>> logs;
    std::vector<std::vector<std::string>> notices;
    int mostTokens = 0;
    std::uint64_t sendErrors = 0;
  };
  auto live = [](bool unicast) {
    sim::SegmentOptions o;
    o.unicast = unicast;
    o.refuseClosedPorts = true;
    RingFixture f(5, RingFixture::Settings(), o);
    f.lan.StartAll();
    f.lan.RunFor(10'000);
    f.lan.Kill(3, true);
    f.lan.RunFor(5'000);
    f.lan.Restart(3);
    f.lan.RunFor(5'000);
    f.lan.Partition({{1, 2}, {3, 4, 5}});
    // (The LAN cuts a broadcast at its arrival, a unicast at its sending: heal when nothing
    // is in flight.)
    f.lan.RunFor(8'033);
    f.lan.Heal();
    f.lan.RunFor(15'000);
    Life life;
    for (int k = 1; k <= 5; ++k) {
      std::vector<std::string> lines, notices;
      for (const auto& l : f.lan.Log(k)) lines.push_back(std::to_string(l.atUs) + " " + l.text);
      for (const auto& n : f.lan.Notices(k))
        notices.push_back(std::to_string(n.atUs) + " " + ColorName(n.color) + " " + n.text);
      life.logs.push_back(lines);
      life.notices.push_back(notices);
      life.sendErrors += f.Node(k).counters().unicastSendErrors;
    }
    life.mostTokens = f.lan.MostTokensAlive();
    return life;
  };
  const Life broadcast = live(false), unicast = live(true);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(unicast.logs[k], broadcast.logs[k]) << "host " << k + 1;
    EXPECT_EQ(unicast.notices[k], broadcast.notices[k]) << "host " << k + 1;
  }
  EXPECT_GE(broadcast.logs[0].size(), 4u);  // failure, return, partition and heal were seen
  EXPECT_EQ(unicast.mostTokens, broadcast.mostTokens);
  EXPECT_EQ(unicast.sendErrors, 0u);
}

}  // namespace
}  // namespace pulsefold
