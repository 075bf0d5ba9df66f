// Members heard from lately, whose neighbour entries a send may confirm (MSG_CONFIRM).
#pragma once

#include <cstdint>
#include <unordered_map>

namespace pulsefold {

// UDP never tells the kernel that a neighbour answered, so an entry in use falls to STALE
// and is probed again every half minute or so: ARP frames the ring does not need. A send to
// a member that the ring has lately accepted a datagram from confirms the entry instead; a
// member that has gone silent gets no confirmation, and the kernel finds its loss as before.
class HeardPeers {
 public:
  // `ipv4` was heard; sends to it confirm until `untilUs` (CLOCK_MONOTONIC).
  void Heard(std::uint32_t ipv4, std::int64_t untilUs);
  bool Confirms(std::uint32_t ipv4) const;

  // Bounded: the ring's members and this host's addresses are all that enter.
  static constexpr std::size_t kMaxPeers = 4096;

 private:
  std::unordered_map<std::uint32_t, std::int64_t> until_;
};

}  // namespace pulsefold
