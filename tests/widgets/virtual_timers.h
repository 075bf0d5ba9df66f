// The pop-up's timers in virtual time, with the same rules as the ring's countdowns.
#pragma once

#include <functional>
#include <memory>

#include "ring/timer_schedule.h"
#include "sim/scheduler.h"
#include "ui/form_timer.h"

namespace pulsefold::test {

// TimerSchedule decides when the timer is due, and this class keeps at most one scheduler event at
// that deadline. Each change goes to the schedule first and then to Rearm.
class VirtualTimer : public TimerPort {
 public:
  VirtualTimer(sim::Scheduler& s, std::function<void()> onFire)
      : s_(s), onFire_(std::move(onFire)) {}
  // The queued event holds a pointer to this timer and must not outlive it.
  ~VirtualTimer() override { s_.Cancel(pending_); }
  void SetEnabled(bool on) override {
    schedule_.SetEnabled(on, Now());
    Rearm();
  }
  bool Enabled() const override { return schedule_.Enabled(); }
  void SetInterval(std::int32_t ms) override {
    schedule_.SetInterval(ms, Now());
    Rearm();
  }
  std::int32_t Interval() const override { return schedule_.Interval(); }

 private:
  // The scheduler counts in milliseconds and the schedule in microseconds: 80 becomes 80000.
  std::int64_t Now() const { return s_.Now() * 1000; }
  void Rearm() {
    s_.Cancel(pending_);
    pending_ = 0;
    const auto at = schedule_.Deadline();
    if (!at) return;
    pending_ = s_.AtMicros(*at, [this] {
      pending_ = 0;
      // The schedule has to learn of the firing before Rearm asks it for the next deadline.
      schedule_.Fired(Now());
      Rearm();
      onFire_();  // last: the handler may change this timer
    });
  }

  // Held by reference: the scheduler must outlive the timer.
  sim::Scheduler& s_;
  std::function<void()> onFire_;
  TimerSchedule schedule_;
  sim::Scheduler::EventId pending_ = 0;
};

class VirtualTimers : public TimerFactory {
 public:
  explicit VirtualTimers(sim::Scheduler& s) : s_(s) {}
  std::unique_ptr<TimerPort> CreateTimer(std::function<void()> onFire) override {
    return std::make_unique<VirtualTimer>(s_, std::move(onFire));
  }

 private:
  sim::Scheduler& s_;
};

}  // namespace pulsefold::test
