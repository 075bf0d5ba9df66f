/*
 * Judges whether a sender's sequence number is new, and keeps the table of senders bounded. The
 * table finds or makes the sender's entry and lets its window decide; a use counter, not a clock,
 * orders the entries by age.
 */
#include "auth/replay_window.h"

namespace pulsefold::auth {

bool ReplayWindow::Accept(std::uint64_t sequence) {
  if (seen_ == 0 || sequence > highest_) {
    // Shifting 64 bits by 64 or more is undefined, hence the case apart. With 100 the highest, 103
    // shifts by 3, and 100 becomes bit 3.
    const std::uint64_t shift = seen_ == 0 ? kSpan : sequence - highest_;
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

ReplayTable::Entry& ReplayTable::EntryOf(std::uint32_t sender) {
  auto it = windows_.find(sender);
  if (it != windows_.end()) return it->second;
  if (windows_.size() >= capacity_) {
    auto oldest = windows_.begin();
    for (auto i = windows_.begin(); i != windows_.end(); ++i)
      if (i->second.lastUse < oldest->second.lastUse) oldest = i;
    windows_.erase(oldest);
  }
  return windows_.emplace(sender, Entry{}).first->second;
}

bool ReplayTable::Accept(std::uint32_t sender, std::uint64_t sequence) {
  Entry& e = EntryOf(sender);
  // A replay does not count as use, so repeats cannot keep a sender in the table.
  if (!e.window.Accept(sequence)) return false;
  e.lastUse = ++uses_;
  return true;
}

void ReplayTable::Reset(std::uint32_t sender, std::uint64_t sequence) {
  Entry& e = EntryOf(sender);
  e.window.Reset(sequence);
  e.lastUse = ++uses_;
}

std::optional<std::uint64_t> ReplayTable::Highest(std::uint32_t sender) const {
  const auto it = windows_.find(sender);
  if (it == windows_.end()) return std::nullopt;
  return it->second.window.highest();
}

}  // namespace pulsefold::auth
