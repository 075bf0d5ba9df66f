// The timer semantics of TimerPort over an abstract millisecond clock, shared by the adapters.
#pragma once

#include <cstdint>
#include <optional>

namespace pulsefold {

class TimerSchedule {
 public:
  void Enable(std::int64_t now);
  void Disable();
  void SetInterval(std::int32_t ms, std::int64_t now);
  bool Enabled() const { return enabled_; }
  std::int32_t Interval() const { return interval_; }
  // When the timer fires next; none while disabled or with a period of 0 or below.
  std::optional<std::int64_t> Deadline() const;
  // After a firing at `now`: the next period begins. Missed periods are coalesced into one.
  void Fired(std::int64_t now);

 private:
  bool enabled_ = false;
  std::int32_t interval_ = 1000;
  std::int64_t deadline_ = 0;
};

}  // namespace pulsefold
