// A member whose process stops for a while and goes on (SIGSTOP, a VM paused): the virtual
// clock jumps for it with datagrams waiting in its sockets and its deadlines passed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ring_fixture.h"

namespace pulsefold {
namespace {

using test::RingFixture;

// Retries with their target, and the beats on the LAN.
struct Watch : sim::LanObserver {
  explicit Watch(sim::VirtualLan& lan) : lan_(lan) { lan.AddObserver(this); }
  void OnRingEvent(int host, const RingEvent& e) override {
    if (e.kind == RingEventKind::Retry) retried.push_back(e.address);
    if (e.kind == RingEventKind::Reanimate) reanimated.push_back(host);
  }
  void OnBroadcast(int, const std::string& data) override {
    if (!data.empty() && data[0] == 'B') beats.push_back(lan_.scheduler().Now());
  }
  std::vector<std::string> retried;
  std::vector<int> reanimated;
  std::vector<std::int64_t> beats;
  sim::VirtualLan& lan_;
};

struct Phase {
  const char* name;
  // When host 1 is stopped, and for how long.
  std::function<bool(RingFixture&)> when;
  std::int64_t ms;
};

void PrintTo(const Phase& p, std::ostream* os) { *os << p.name; }

class Stall : public ::testing::TestWithParam<Phase> {};

TEST_P(Stall, TheWokenMemberRaisesNoRetryTakesNoTokenTwiceAndTheRingGoesOn) {
  const Phase& phase = GetParam();
  RingFixture f(3);
  f.lan.StartAll();
  ASSERT_TRUE(f.RunUntilTaken(1, 2, 20000));  // a running ring, host 1 master once
  ASSERT_TRUE(f.lan.RunUntil([&] { return phase.when(f); }, 5000));
  Watch watch(f.lan);
  const std::uint64_t taken = f.Node(1).counters().tokensTaken;
  f.lan.Stall(1, phase.ms);
  const std::int64_t wake = f.Now() + phase.ms;
  f.lan.RunUntilTime(wake + 6 * f.settings.heartbeatInterval);

  const std::int64_t bound =
      f.settings.heartbeatInterval + f.settings.retryCount * f.settings.receiveTimeout;
  for (const std::string& target : watch.retried) EXPECT_EQ(target, f.Ip(1));
  EXPECT_TRUE(watch.reanimated.empty());
  EXPECT_EQ(f.lan.MostTokensAlive(), 1);
  EXPECT_LE(f.Node(1).counters().tokensTaken, taken + 3);
  std::int64_t last = wake;
  for (std::int64_t at : watch.beats) {
    if (at < wake) continue;
    EXPECT_LE(at - last, bound) << "no beat from " << last << " to " << at;
    last = at;
  }
  EXPECT_LE(f.Now() - last, bound);
  // Host 1 is master again, and nobody lists it offline.
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(f.Node(k).display().lstOffline.empty()) << k;
}

const Phase kPhases[] = {
    // Between two hand-overs the ring waits for the holder; it goes on at once.
    {"holding the token", [](RingFixture& f) { return f.lan.Holding(1); }, 700},
    // The answer waits in its client socket, the successor's beats in the server's.
    {"waiting for the OK", [](RingFixture& f) { return f.Node(1).AwaitingReply(); }, 600},
    // Longer than the watchdog's period: its silence timer ran out, and its turn came and went
    // (its predecessor's attempts and the bypass notice wait in its socket).
    {"idle", [](RingFixture& f) { return !f.lan.Holding(1) && f.lan.Holding(2); }, 1300},
};

INSTANTIATE_TEST_SUITE_P(Ring, Stall, ::testing::ValuesIn(kPhases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
});

}  // namespace
}  // namespace pulsefold
