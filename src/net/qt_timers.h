// Ring timers on the Qt event loop, and the local wall clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ring/ports.h"

namespace pulsefold {

class QtTimerFactory : public TimerFactory {
 public:
  // Each timer is a single-shot precise QTimer re-armed to the deadline its TimerSchedule
  // gives, so that enabling a running timer leaves its countdown alone.
  std::unique_ptr<TimerPort> CreateTimer(std::function<void()> onFire) override;

  // Monotonic milliseconds since the first call.
  static std::int64_t NowMs();
};

class SystemClock : public WallClock {
 public:
  LocalTime Now() const override;
};

}  // namespace pulsefold
