// The clock of every deadline of a node: CLOCK_MONOTONIC, in microseconds.
#pragma once

#include <time.h>

#include <cstdint>

namespace pulsefold {

inline std::int64_t MonotonicNowUs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace pulsefold
