// A node's one deadline on the Qt event loop, and the local wall clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "ring/ports.h"

class QSocketNotifier;

namespace pulsefold {

// An Alarm at absolute CLOCK_MONOTONIC times: a timerfd watched by the Qt loop. QTimer rounds
// every wait up to a whole millisecond from the moment the loop computes it, which made each
// hand-over up to a millisecond late.
class LoopAlarm : public Alarm {
 public:
  explicit LoopAlarm(std::function<void()> onExpiry);
  ~LoopAlarm() override;
  LoopAlarm(const LoopAlarm&) = delete;
  LoopAlarm& operator=(const LoopAlarm&) = delete;

  std::int64_t NowUs() const override;
  bool Armed() const { return armed_; }

 private:
  void Arm(bool armed, std::int64_t atUs) override;
  void OnReadable();

  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;  // owned
  bool armed_ = false;
  std::optional<std::int64_t> at_;
  std::function<void()> onExpiry_;
};

class SystemClock : public WallClock {
 public:
  LocalTime Now() const override;
};

}  // namespace pulsefold
