// The sequence numbers a keyed node puts in its trailers. They never go back within a run:
// they follow the wall clock in microseconds, and count up from the last one issued when the
// clock stands still or steps back. Across a restart they go on above a floor kept in a file
// (sequence_floor.h) and above what the peers' challenges say they have seen.
#pragma once

#include <cstdint>
#include <functional>

namespace pulsefold::auth {

// Far below the numbers' end, so that neither a peer's mark nor a floor file can make them
// wrap: a mark at or above it is ignored, and a floor at or above it is neither read nor
// written (one limit for both, so that a node always takes the floor it wrote).
inline constexpr std::uint64_t kMaxSequence = std::uint64_t{1} << 62;

// Microseconds since 1970 by the system's wall clock.
std::uint64_t WallClockMicros();

// Told of each number before it is issued, so that a record of the highest can be kept.
class SequenceFloor {
 public:
  virtual ~SequenceFloor() = default;
  // Returns once a floor at or above `number` is kept, or it cannot be.
  virtual void Cover(std::uint64_t number) = 0;
  // The floor kept when the record was opened: every number issued goes above it.
  virtual std::uint64_t loaded() const = 0;
};

class SequenceSource {
 public:
  using Clock = std::function<std::uint64_t()>;
  explicit SequenceSource(Clock clock = WallClockMicros) : clock_(std::move(clock)) {}
  // The greater of the clock and one above the last number issued.
  std::uint64_t Next();
  std::uint64_t last() const { return last_; }
  // What Next would issue now, without issuing it.
  std::uint64_t Upcoming() const {
    const std::uint64_t now = clock_();
    return now > last_ ? now : last_ + 1;
  }
  // Every number issued from now on is above `floor`.
  void Raise(std::uint64_t floor) {
    if (floor > last_) last_ = floor;
  }
  // Told of every number before it is issued; null: nobody.
  void SetFloor(SequenceFloor* floor) { floor_ = floor; }

 private:
  Clock clock_;
  std::uint64_t last_ = 0;
  SequenceFloor* floor_ = nullptr;
};

}  // namespace pulsefold::auth
