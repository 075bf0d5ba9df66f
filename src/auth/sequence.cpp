/*
 * Issues rising sequence numbers, having the floor cover each one before it is recorded as issued.
 */
#include "auth/sequence.h"

#include <chrono>

namespace pulsefold::auth {

std::uint64_t WallClockMicros() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // A clock before 1970 would turn into a huge number.
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

std::uint64_t SequenceSource::Next() {
  const std::uint64_t next = Upcoming();
  if (floor_) floor_->Cover(next);
  last_ = next;
  return last_;
}

}  // namespace pulsefold::auth
