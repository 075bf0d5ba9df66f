/*
 * Changes the period of a countdown: SetInterval starts a running one over from now, while Retime
 * moves its end.
 */
#include "ring/timer_schedule.h"

namespace pulsefold {

void TimerSchedule::SetInterval(std::int32_t ms, std::int64_t nowUs) {
  if (ms == intervalMs_) return;
  intervalMs_ = ms;
  if (enabled_) Arm(nowUs + PeriodUs());
}

void TimerSchedule::Retime(std::int32_t ms, std::int64_t nowUs) {
  if (ms == intervalMs_) return;
  const bool counting = enabled_ && intervalMs_ > 0;
  // PeriodUs reads intervalMs_, so the start is worked out before the new period replaces the old.
  const std::int64_t start = deadlineUs_ - PeriodUs();
  intervalMs_ = ms;
  if (!enabled_) return;
  if (!counting) {
    Arm(nowUs + PeriodUs());
    return;
  }
  // Started at 0 s with 5 s and retimed to 2 s at 3 s, it is due at once.
  const std::int64_t end = start + PeriodUs();
  Arm(end > nowUs ? end : nowUs);
}

}  // namespace pulsefold
