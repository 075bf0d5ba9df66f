#include "net/heard_peers.h"

#include <ctime>

namespace pulsefold {

namespace {
std::int64_t NowUs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

void HeardPeers::Heard(std::uint32_t ipv4, std::int64_t untilUs) {
  if (until_.size() >= kMaxPeers && !until_.contains(ipv4)) {
    const std::int64_t now = NowUs();
    std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
    if (until_.size() >= kMaxPeers) return;
  }
  until_[ipv4] = untilUs;
}

bool HeardPeers::Confirms(std::uint32_t ipv4) const {
  const auto it = until_.find(ipv4);
  return it != until_.end() && NowUs() < it->second;
}

}  // namespace pulsefold
