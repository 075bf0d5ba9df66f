/*
 * Issues strictly rising numbers from the clock, with the last one as floor: after 500, a clock
 * reading of 480 gives 501.
 */
#include "auth/sequence.h"

#include <chrono>

namespace pulsefold::auth {

std::uint64_t WallClockMicros() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

std::uint64_t SequenceSource::Next() {
  const std::uint64_t now = clock_();
  last_ = now > last_ ? now : last_ + 1;
  return last_;
}

}  // namespace pulsefold::auth
