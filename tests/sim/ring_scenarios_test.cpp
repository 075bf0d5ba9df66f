// Whole rings on the virtual LAN: election, failure and return, partitions, stop, token
// conflicts, and traffic from outside the ring.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pulsefold
