#include "ring/timer_schedule.h"

namespace pulsefold {

void TimerSchedule::Enable(std::int64_t now) {
  if (enabled_) return;
  enabled_ = true;
  deadline_ = now + interval_;
}

void TimerSchedule::Disable() { enabled_ = false; }

void TimerSchedule::SetInterval(std::int32_t ms, std::int64_t now) {
  if (ms == interval_) return;
  interval_ = ms;
  if (enabled_) deadline_ = now + interval_;
}

std::optional<std::int64_t> TimerSchedule::Deadline() const {
  if (!enabled_ || interval_ <= 0) return std::nullopt;
  return deadline_;
}

void TimerSchedule::Fired(std::int64_t now) {
  if (interval_ <= 0) return;
  deadline_ += interval_;
  if (deadline_ <= now) deadline_ = now + interval_;
}

}  // namespace pulsefold
