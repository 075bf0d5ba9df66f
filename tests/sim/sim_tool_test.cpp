// pulsefold-sim's command line and the summary it prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "auth/key.h"
#include "sim/ring_monitor.h"
#include "sim/sim_run.h"
#include "sim/sim_script.h"

namespace pulsefold::sim {
namespace {

// Splits at white space only, with no quoting, so no argument in these tests can contain a space.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(SimScript, ReadsTheRingTheLanAndTheEventsInTheirOrder) {
  const SimScript s = ParseSimArgs(
      Words("--nodes 7 --interval 250 --timeout=100 --retry 4 --port 6000 --duration 2m "
            "--latency 0.5 --jitter 0.1 --seed 9 --loss 0.02 --refuse -q --kill 3@30s "
            "--restart 3@1m --loss 1%@10s --partition 1-3/4,6@40s --heal 45s --stagger 500ms"));
  EXPECT_EQ(s.nodes, 7);
  EXPECT_EQ(s.ring.heartbeatInterval, 250);
  EXPECT_EQ(s.ring.receiveTimeout, 100);
  EXPECT_EQ(s.ring.retryCount, 4);
  EXPECT_EQ(s.ring.port, 6000);
  EXPECT_EQ(s.durationMs, 120'000);
  EXPECT_EQ(s.lan.latencyUs, 500);
  EXPECT_EQ(s.lan.jitterUs, 100);
  EXPECT_EQ(s.lan.seed, 9u);
  EXPECT_TRUE(s.lan.refuseClosedPorts);
  EXPECT_TRUE(s.quiet);
  EXPECT_EQ(s.staggerMs, 500);
  using K = ScriptEvent::Kind;
  ASSERT_EQ(s.events.size(), 6u);
  EXPECT_EQ(s.events[0].kind, K::Loss);
  EXPECT_EQ(s.events[0].atMs, 0);
  EXPECT_DOUBLE_EQ(s.events[0].loss, 0.02);
  EXPECT_EQ(s.events[1].kind, K::Kill);
  EXPECT_EQ(s.events[1].host, 3);
  EXPECT_EQ(s.events[1].atMs, 30'000);
  EXPECT_EQ(s.events[2].kind, K::Restart);
  EXPECT_EQ(s.events[2].atMs, 60'000);
  EXPECT_DOUBLE_EQ(s.events[3].loss, 0.01);
  EXPECT_EQ(s.events[3].atMs, 10'000);
  EXPECT_EQ(s.events[4].kind, K::Partition);
  EXPECT_EQ(s.events[4].groups, (std::vector<std::vector<int>>{{1, 2, 3}, {4, 6}}));
  EXPECT_EQ(s.events[5].kind, K::Heal);
  EXPECT_EQ(s.events[5].atMs, 45'000);
  // Hosts are checked against the ring size, wherever --nodes stands.
  EXPECT_EQ(ParseSimArgs(Words("--kill 9@1s --nodes 9")).events[0].host, 9);
  // The program prints its version before it parses; after --help it is no error.
  EXPECT_TRUE(ParseSimArgs(Words("-h --version -v")).help);
}

// Each command line must throw a UsageError whose text contains the given words. The cases without
// --nodes are checked against a ring of five, which is why host 6 is refused.
TEST(SimScript, RefusesWhatItCannotRunNamingTheOption) {
  const struct {
    const char* args;
    const char* mentions;
  } cases[] = {
      {"--nodes 0", "--nodes"},
      {"--nodes 1025", "8191"},
      {"--kill 6@1s", "--kill"},
      {"--kill 3", "needs a time"},
      {"--restart x@1s", "--restart"},
      {"--loss 2", "--loss"},
      {"--loss 150%", "--loss"},
      {"--partition 1-2/2-3@1s", "two groups"},
      {"--partition 3-1@1s", "--partition"},
      {"--partition 1-9@1s", "hosts 1 to 5"},
      {"--duration 5x", "--duration"},
      {"--duration -1s", "--duration"},
      {"--interval -5", "--interval"},
      {"--interval", "needs a value"},
      {"--quiet=yes", "takes no value"},
      {"--port 70000", "--port"},
      {"--bogus", "unknown option"},
  };
  for (const auto& c : cases) {
    try {
      ParseSimArgs(Words(c.args));
      ADD_FAILURE() << c.args << " was accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos)
          << c.args << ": " << e.what();
    }
  }
}

// A bare number means seconds, so "90" is 90,000 ms. Refused are the empty string, a unit without
// a number, an unknown unit, a space before the unit and "nan".
TEST(SimScript, ReadsTimesWithOrWithoutAUnit) {
  EXPECT_EQ(ParseDuration("90"), 90'000);
  EXPECT_EQ(ParseDuration("1.5s"), 1500);
  EXPECT_EQ(ParseDuration("250ms"), 250);
  EXPECT_EQ(ParseDuration("2m"), 120'000);
  EXPECT_EQ(ParseDuration("2min"), 120'000);
  EXPECT_EQ(ParseDuration("1h"), 3'600'000);
  for (const char* bad : {"", "s", "1d", "1 s", "ms", "nan"})
    EXPECT_THROW(ParseDuration(bad), UsageError) << bad;
}

// A ring of five with a 250 ms interval; host 4 is killed and restarted, and the link from
// host 1 to host 2 loses everything for a while.
struct MonitoredRing {
  explicit MonitoredRing(bool keyed = false) : lan(sched), monitor(lan) {
    RingSettings r;
    r.heartbeatInterval = 250;
    r.receiveTimeout = 100;
    r.retryCount = 2;
    lan.AddRing(5, r);
    if (keyed) lan.UseKey(auth::Key::FromBytes(std::vector<unsigned char>(32, 7).data()));
    lan.StartAll();
  }
  Scheduler sched;
  VirtualLan lan;
  RingMonitor monitor;
};

TEST(RingMonitor, TimesEachNodesReportOfAFailureAndOfTheReturn) {
  MonitoredRing m;
  m.lan.RunUntilTime(10'000);
  m.lan.Kill(4);
  // Ten seconds are several rounds even with the dead host in the ring (at most 1.45 s each), so
  // all reports are in before the restart.
  m.lan.RunUntilTime(20'000);
  m.lan.Restart(4);
  m.lan.RunUntilTime(30'000);
  ASSERT_EQ(m.monitor.failures().size(), 1u);
  const auto& f = m.monitor.failures()[0];
  EXPECT_EQ(f.host, 4);
  EXPECT_EQ(f.killedUs, 10'000'000);
  ASSERT_TRUE(f.restartedUs);
  for (int k : {1, 2, 3, 5}) {
    // The vectors are indexed by host number less one. Host 4 is left out of the loop because it
    // is the one that was killed.
    const auto& broken = f.brokenUs[static_cast<std::size_t>(k - 1)];
    const auto& back = f.connectedUs[static_cast<std::size_t>(k - 1)];
    ASSERT_TRUE(broken && back) << "host " << k;
    // At most one round, then the time limits of the attempts.
    EXPECT_GT(*broken - f.killedUs, 200'000);
    // The bounds in numbers: more than 200 ms, the two attempts of 100 ms, and less than 1250 +
    // 200 + 1 = 1451 ms.
    EXPECT_LT(*broken - f.killedUs, 5 * 250'000 + 2 * 100'000 + 1000);
    EXPECT_GT(*back - *f.restartedUs, 1'000'000) << "after its start-up";
    EXPECT_EQ(*broken, *f.brokenUs[0]) << "one notice reaches all at once";
  }
  EXPECT_EQ(m.monitor.falseBypasses(), 0u);
  // A round is five intervals (timers run on the millisecond grid, which swallows the
  // latency); rounds that bypass host 4 take the attempts' time limits longer.
  const auto& rounds = m.monitor.roundTimesUs();
  // Also makes sure that the two dereferences below have an element to point to.
  ASSERT_GT(rounds.size(), 20u);
  EXPECT_EQ(*std::min_element(rounds.begin(), rounds.end()), 5 * 250'000);
  // 1,250,000 + 200,000 = 1,450,000 microseconds, compared exactly; the virtual clock makes the
  // run repeatable.
  EXPECT_EQ(*std::max_element(rounds.begin(), rounds.end()), 5 * 250'000 + 2 * 100'000);

  std::ostringstream out;
  m.monitor.Summary(out);
  const std::string text = out.str();
  EXPECT_NE(text.find("host 4 (10.77.0.4) killed at 10.000 s, restarted at 20.000 s"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("logged \"Broken\": every other node after "), std::string::npos) << text;
  EXPECT_NE(text.find("tokens alive at once   at most 1\n"), std::string::npos) << text;
}

TEST(RingMonitor, AKeyedRingFindsAKilledMemberAsTheUnkeyedOneDoes) {
  EXPECT_TRUE(ParseSimArgs({"--key"}).keyed);
  EXPECT_FALSE(ParseSimArgs({}).keyed);
  MonitoredRing plain, keyed(true);
  for (MonitoredRing* m : {&plain, &keyed}) {
    m->lan.RunUntilTime(10'000);
    m->lan.Kill(4);
    m->lan.RunUntilTime(20'000);
    m->lan.Restart(4);
    m->lan.RunUntilTime(30'000);
    ASSERT_EQ(m->monitor.failures().size(), 1u);
    EXPECT_EQ(m->monitor.falseBypasses(), 0u);
  }
  const auto& p = plain.monitor.failures()[0];
  const auto& k = keyed.monitor.failures()[0];
  for (std::size_t i : {0u, 1u, 2u, 4u}) {
    ASSERT_TRUE(k.brokenUs[i] && k.connectedUs[i]) << "host " << i + 1;
    // The exchanges at the restart cost round trips of the link, not rounds of the ring.
    EXPECT_LE(*k.brokenUs[i] - *p.brokenUs[i], 2000) << "host " << i + 1;
    EXPECT_GE(*k.brokenUs[i] - *p.brokenUs[i], -2000) << "host " << i + 1;
    EXPECT_LE(*k.connectedUs[i] - *p.connectedUs[i], 5000) << "host " << i + 1;
  }
  const auth::AuthCounters c = keyed.lan.KeyCounters();
  // Each member proved live to each other at the start, and host 4 again at its restart.
  EXPECT_GE(c.challenges, 5u * 4u + 4u);
  EXPECT_GE(c.answers, 5u * 4u + 4u);
  EXPECT_GE(c.released, 5u * 4u + 4u);
  EXPECT_GT(c.sealed, 100u);
  EXPECT_EQ(plain.lan.KeyCounters().sealed, 0u);
}

// No host is killed here, so a member reported as broken was in fact running. Such reports must be
// counted as false, and the list of failures must stay empty.
TEST(RingMonitor, CountsReportsOfMembersThatWereRunning) {
  MonitoredRing m;
  m.lan.RunUntilTime(10'000);
  m.lan.SetLinkLoss(1, 2, 1.0);
  m.lan.RunUntilTime(14'000);
  // A loss of -1 takes the link's own setting back, after four seconds in which nothing got
  // through from host 1 to host 2.
  m.lan.SetLinkLoss(1, 2, -1);
  m.lan.RunUntilTime(20'000);
  EXPECT_GE(m.monitor.falseBypasses(), 1u);
  EXPECT_GE(m.monitor.falseBrokenLines(), 1u);
  EXPECT_LE(m.monitor.falseBypasses(), m.monitor.bypasses());
  EXPECT_TRUE(m.monitor.failures().empty());
}

// The input is in microseconds. The precision falls as the duration grows: 1,234,567 is rounded to
// 1.235 s, minutes keep one decimal of a second, and hours keep none.
TEST(RingMonitor, FormatsDurationsForPeople) {
  EXPECT_EQ(FormatDuration(1'234'567), "1.235 s");
  EXPECT_EQ(FormatDuration(125'000'000), "2 min 05.0 s");
  EXPECT_EQ(FormatDuration(3'600'000'000), "1 h 00 min 00 s");
  EXPECT_EQ(FormatDuration(-1'500'000), "-1.500 s");
}

}  // namespace
// The heartbeat flash's frames riding trains change nothing of a run: every line, every
// figure of the summary and the count of events stay as with an event for each frame.
TEST(SimRun, FlashTrainsChangeNothingOfARun) {
  const char* const scripts[] = {
      "--nodes 3 --duration 2m --kill 2@20s --restart 2@50s",
      "--nodes 5 --duration 3m --loss 20%@30s --loss 0@2m --jitter 0.7 --seed 3",
      "--nodes 8 --duration 5m --partition 1,3,5/2,4@40s --heal 2m --kill 6@150s --refuse",
      "--nodes 10 --duration 3m --interval 200 --timeout 300 --retry 1 --jitter 0.9",
      "--nodes 10 --duration 3m --stagger 20s --kill 4@5s --restart 4@1m",
      // Datagrams longer on their way than a frame lasts.
      "--nodes 12 --duration 2m --latency 81 --jitter 2 --loss 3% --seed 5",
  };
  for (const char* words : scripts) {
    SimScript script = ParseSimArgs(Words(words));
    const auto run = [&script](bool trains) {
      script.lan.flashTrains = trains;
      testing::internal::CaptureStdout();
      RunScript(script);
      const std::string out = testing::internal::GetCapturedStdout();
      return out.substr(0, out.rfind(" in "));  // without the wall time
    };
    EXPECT_EQ(run(true), run(false)) << words;
  }
}

// The same for programs stopped a while: their alarms only note what they missed.
TEST(SimRun, FlashTrainsChangeNothingForStoppedPrograms) {
  const auto run = [](bool trains) {
    Scheduler s;
    SegmentOptions o;
    o.flashTrains = trains;
    VirtualLan lan(s, o);
    lan.AddRing(5, {});
    RingMonitor monitor(lan);
    std::ostringstream out;
    monitor.print = [&out](const std::string& line) { out << line << '\n'; };
    lan.StartAll();
    for (int k = 1; k <= 4; ++k) s.At(10'000 + k * 3'337, [&lan, k] { lan.Stall(k, 650 * k); });
    lan.RunUntilTime(60'000);
    monitor.Summary(out);
    return out.str() + std::to_string(s.EventsRun());
  };
  EXPECT_EQ(run(true), run(false));
}

}  // namespace pulsefold::sim
