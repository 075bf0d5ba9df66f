// The pop-up's two timers. They follow the platform's timer rules, as the ring's countdowns
// do: enabling an enabled timer or disabling a disabled one changes nothing; enabling a
// disabled timer starts a full period; a new period restarts a running countdown, the same
// period changes nothing; a period of 0 (or below) never fires.
#pragma once

#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

namespace pulsefold {

class TimerPort {
 public:
  virtual ~TimerPort() = default;
  virtual void SetEnabled(bool on) = 0;
  virtual bool Enabled() const = 0;
  virtual void SetInterval(std::int32_t ms) = 0;
  virtual std::int32_t Interval() const = 0;
};

class TimerFactory {
 public:
  virtual ~TimerFactory() = default;
  // `onFire` runs once per period while the timer is enabled.
  virtual std::unique_ptr<TimerPort> CreateTimer(std::function<void()> onFire) = 0;
};

// Over QTimer, whose start restarts a running timer: here only a changed period does.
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
