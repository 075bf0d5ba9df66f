// Ring timers on the Qt event loop, and the local wall clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ring/ports.h"

class QSocketNotifier;

namespace pulsefold {

// A one-shot expiry at an absolute CLOCK_MONOTONIC time in nanoseconds: a timerfd watched by
// the Qt loop. QTimer rounds every wait up to a whole millisecond from the moment the loop
// computes it, which made each hand-over up to a millisecond late.
class DeadlineTimer {
 public:
  explicit DeadlineTimer(std::function<void()> onExpiry);
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  void StartAt(std::int64_t monotonicNs);
  void Stop();
  bool Active() const { return active_; }

  static std::int64_t NowNs();

 private:
  void OnReadable();

  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;  // owned
  bool active_ = false;
  std::function<void()> onExpiry_;
};

class QtTimerFactory : public TimerFactory {
 public:
  // The semantics come from TimerSchedule; the deadlines keep the sub-millisecond instant at
  // which a countdown began, so that a period is neither shortened nor lengthened.
  std::unique_ptr<TimerPort> CreateTimer(std::function<void()> onFire) override;

  // Monotonic milliseconds since the first call.
  static std::int64_t NowMs();
};

class SystemClock : public WallClock {
 public:
  LocalTime Now() const override;
};

}  // namespace pulsefold
