// Anti-replay per sender, as IPsec does it: the highest sequence number seen and a bitmap of
// the ones just below it, so that datagrams may overtake each other within the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace pulsefold::auth {

class ReplayWindow {
 public:
  static constexpr std::uint64_t kSpan = 64;  // the highest and the 63 below it

  // True, and the number is marked seen, when it is new: above the highest, or within the
  // window and not seen yet. A number seen before or below the window is a replay.
  bool Accept(std::uint64_t sequence);
  // From now on only numbers above `sequence` are new.
  void Reset(std::uint64_t sequence) {
    highest_ = sequence;
    seen_ = ~std::uint64_t{0};
  }
  std::uint64_t highest() const { return highest_; }

 private:
  std::uint64_t highest_ = 0;
  std::uint64_t seen_ = 0;  // bit i: highest_ - i was seen; 0 until the first number
};

// One window per sender address, at most `capacity` of them: when a new sender comes to a
// full table, the one heard from longest ago is forgotten. Only authentic datagrams are
// entered, so only holders of the key can fill it.
class ReplayTable {
 public:
  explicit ReplayTable(std::size_t capacity = 2048) : capacity_(capacity ? capacity : 1) {}
  bool Accept(std::uint32_t sender, std::uint64_t sequence);
  // The sender's window starts anew at `sequence` (ReplayWindow::Reset).
  void Reset(std::uint32_t sender, std::uint64_t sequence);
  bool Knows(std::uint32_t sender) const { return windows_.count(sender) != 0; }
  // The highest number taken from the sender; none while it has no window.
  std::optional<std::uint64_t> Highest(std::uint32_t sender) const;
  std::size_t size() const { return windows_.size(); }

 private:
  struct Entry {
    ReplayWindow window;
    std::uint64_t lastUse = 0;
  };
  Entry& EntryOf(std::uint32_t sender);
  std::size_t capacity_;
  std::uint64_t uses_ = 0;
  std::unordered_map<std::uint32_t, Entry> windows_;
};

}  // namespace pulsefold::auth
