// Sends confirm a member's neighbour entry only while it counts as heard of.
#include "net/heard_peers.h"

#include <gtest/gtest.h>

#include "net/monotonic_clock.h"

namespace pulsefold {
namespace {

TEST(HeardPeers, ConfirmsUntilItsTimeAndMakesRoomByDroppingThePast) {
  HeardPeers heard;
  heard.Heard(1, MonotonicNowUs() + 60'000'000);
  heard.Heard(2, MonotonicNowUs() - 1);
  EXPECT_TRUE(heard.Confirms(1));
  EXPECT_FALSE(heard.Confirms(2));       // silent too long
  EXPECT_FALSE(heard.Confirms(3));       // never heard
  heard.Heard(1, MonotonicNowUs() - 1);  // a later word replaces the earlier
  EXPECT_FALSE(heard.Confirms(1));
  // Full of members whose time has passed: a new one still finds room.
  for (std::uint32_t a = 10; a < 10 + HeardPeers::kMaxPeers; ++a)
    heard.Heard(a, MonotonicNowUs() - 1);
  heard.Heard(5, MonotonicNowUs() + 60'000'000);
  EXPECT_TRUE(heard.Confirms(5));
}

}  // namespace
}  // namespace pulsefold
