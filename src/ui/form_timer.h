// TimerPort over QTimer. QTimer::start restarts a running timer; the ring's timers must not:
// enabling an enabled timer keeps its countdown, and only a changed period restarts it.
#pragma once

#include <QTimer>
#include <functional>

#include "ring/ports.h"

namespace pulsefold {

class FormTimer : public TimerPort {
 public:
  explicit FormTimer(std::function<void()> onFire);
  void SetEnabled(bool on) override;
  bool Enabled() const override { return enabled_; }
  void SetInterval(std::int32_t ms) override;
  std::int32_t Interval() const override { return interval_; }
  // Of the running countdown; -1 when nothing is counting down.
  int RemainingMs() const { return timer_.remainingTime(); }

 private:
  void Apply();
  QTimer timer_;
  std::function<void()> onFire_;
  bool enabled_ = false;
  std::int32_t interval_ = 1000;
};

class FormTimerFactory : public TimerFactory {
 public:
  std::unique_ptr<TimerPort> CreateTimer(std::function<void()> onFire) override {
    return std::make_unique<FormTimer>(std::move(onFire));
  }
};

}  // namespace pulsefold
