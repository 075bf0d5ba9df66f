#include "net/heard_peers.h"

#include "net/monotonic_clock.h"

namespace pulsefold {

void HeardPeers::Heard(std::uint32_t ipv4, std::int64_t untilUs) {
  if (until_.size() >= kMaxPeers && !until_.contains(ipv4)) {
    const std::int64_t now = MonotonicNowUs();
    std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
    if (until_.size() >= kMaxPeers) return;
  }
  until_[ipv4] = untilUs;
}

bool HeardPeers::Confirms(std::uint32_t ipv4) const {
  const auto it = until_.find(ipv4);
  return it != until_.end() && MonotonicNowUs() < it->second;
}

}  // namespace pulsefold
