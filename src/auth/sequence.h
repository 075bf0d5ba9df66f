// The sequence numbers a keyed node puts in its trailers. They never go back, also across a
// restart: they follow the wall clock in microseconds, and count up from the last one issued
// when the clock stands still or steps back.
#pragma once

#include <cstdint>
#include <functional>

namespace pulsefold::auth {

// Microseconds since 1970 by the system's wall clock.
std::uint64_t WallClockMicros();

class SequenceSource {
 public:
  using Clock = std::function<std::uint64_t()>;
  explicit SequenceSource(Clock clock = WallClockMicros) : clock_(std::move(clock)) {}
  // The greater of the clock and one above the last number issued.
  std::uint64_t Next();
  std::uint64_t last() const { return last_; }

 private:
  Clock clock_;
  std::uint64_t last_ = 0;
};

}  // namespace pulsefold::auth
