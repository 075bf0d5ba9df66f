/*
 * Accepts each sequence number once per sender, keeping a sliding bitmap for each and evicting the
 * least recently used sender when the table is full.
 */
#include "auth/replay_window.h"

namespace pulsefold::auth {

bool ReplayWindow::Accept(std::uint64_t sequence) {
  if (seen_ == 0 || sequence > highest_) {
    const std::uint64_t shift = seen_ == 0 ? kSpan : sequence - highest_;
    // From highest 100 with only bit 0 set, 103 shifts by 3 and gives binary 1001; 101 then sets
    // bit 2. Shifts of 64 or more are undefined in C++, hence the separate case.
    seen_ = (shift >= kSpan ? 0 : seen_ << shift) | 1;
    highest_ = sequence;
    return true;
  }
  const std::uint64_t back = highest_ - sequence;
  if (back >= kSpan) return false;
  const std::uint64_t bit = std::uint64_t{1} << back;
  if (seen_ & bit) return false;
  seen_ |= bit;
  return true;
}

bool ReplayTable::Accept(std::uint32_t sender, std::uint64_t sequence) {
  auto it = windows_.find(sender);
  if (it == windows_.end()) {
    if (windows_.size() >= capacity_) {
      auto oldest = windows_.begin();
      for (auto i = windows_.begin(); i != windows_.end(); ++i)
        if (i->second.lastUse < oldest->second.lastUse) oldest = i;
      windows_.erase(oldest);
    }
    it = windows_.emplace(sender, Entry{}).first;
  }
  if (!it->second.window.Accept(sequence)) return false;
  // Refused numbers do not get here, so replays cannot keep a sender from eviction.
  it->second.lastUse = ++uses_;
  return true;
}

}  // namespace pulsefold::auth
