// One countdown of the ring with the timer rules it relies on: enabling an enabled timer or
// disabling a disabled one changes nothing; enabling a disabled timer starts a full period; a
// new period restarts a running countdown, the same period changes nothing; a period of 0 (or
// below) never fires. Periods are milliseconds, times microseconds of a monotonic clock.
#pragma once

#include <cstdint>
#include <optional>

namespace pulsefold {

class TimerSchedule {
 public:
  // `armings` counts every new deadline of the timers that share it, so that timers due at the
  // same instant run in the order they were armed; none: 0.
  explicit TimerSchedule(std::uint64_t* armings = nullptr) : armings_(armings) {}
  void Enable(std::int64_t nowUs) {
    if (enabled_) return;
    enabled_ = true;
    Arm(nowUs + PeriodUs());
  }
  void Disable() { enabled_ = false; }
  void SetEnabled(bool on, std::int64_t nowUs) { on ? Enable(nowUs) : Disable(); }
  void SetInterval(std::int32_t ms, std::int64_t nowUs);
  // A new period for a countdown that keeps its start: it ends at its start plus the new
  // period, at once when that has passed. (A reload's timings apply to the running period.)
  void Retime(std::int32_t ms, std::int64_t nowUs);
  bool Enabled() const { return enabled_; }
  std::int32_t Interval() const { return intervalMs_; }
  // When it fires next; none while disabled or with a period of 0 or below.
  std::optional<std::int64_t> Deadline() const {
    if (!enabled_ || intervalMs_ <= 0) return std::nullopt;
    return deadlineUs_;
  }
  std::int64_t DeadlineUs() const { return deadlineUs_; }  // as last armed
  bool Due(std::int64_t nowUs) const { return enabled_ && intervalMs_ > 0 && deadlineUs_ <= nowUs; }
  std::uint64_t ArmedAt() const { return armedAt_; }
  // After a firing at `nowUs`: the next period begins. Missed periods are coalesced into one.
  // (Inline, as Enable: every node's every datagram and flash frame comes by.)
  void Fired(std::int64_t nowUs) {
    if (intervalMs_ <= 0) return;
    const std::int64_t next = deadlineUs_ + PeriodUs();
    Arm(next > nowUs ? next : nowUs + PeriodUs());
  }

 private:
  std::int64_t PeriodUs() const { return static_cast<std::int64_t>(intervalMs_) * 1000; }
  void Arm(std::int64_t deadlineUs) {
    deadlineUs_ = deadlineUs;
    armedAt_ = armings_ ? ++*armings_ : 0;
  }

  std::uint64_t* armings_;
  std::uint64_t armedAt_ = 0;

  bool enabled_ = false;
  std::int32_t intervalMs_ = 1000;
  std::int64_t deadlineUs_ = 0;
};

}  // namespace pulsefold
