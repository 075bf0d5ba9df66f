#include "net/qt_timers.h"

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <ctime>
#include <optional>

#include "ring/timer_schedule.h"

namespace pulsefold {

namespace {

class QtTimer : public TimerPort {
 public:
  explicit QtTimer(std::function<void()> onFire) : onFire_(std::move(onFire)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { OnTimeout(); });
  }

  void SetEnabled(bool on) override {
    if (on)
      schedule_.Enable(QtTimerFactory::NowMs());
    else
      schedule_.Disable();
    Rearm();
  }
  bool Enabled() const override { return schedule_.Enabled(); }
  void SetInterval(std::int32_t ms) override {
    schedule_.SetInterval(ms, QtTimerFactory::NowMs());
    Rearm();
  }
  std::int32_t Interval() const override { return schedule_.Interval(); }

 private:
  void Rearm() {
    const std::optional<std::int64_t> deadline = schedule_.Deadline();
    if (!deadline) {
      timer_.stop();
      armed_.reset();
      return;
    }
    if (armed_ == deadline && timer_.isActive()) return;
    armed_ = deadline;
    const std::int64_t wait =
        std::clamp<std::int64_t>(*deadline - QtTimerFactory::NowMs(), 0, INT_MAX);
    timer_.start(static_cast<int>(wait));
  }

  void OnTimeout() {
    armed_.reset();
    const std::optional<std::int64_t> deadline = schedule_.Deadline();
    if (!deadline) return;
    const std::int64_t now = QtTimerFactory::NowMs();
    if (now < *deadline) {  // woken early: wait for the rest
      Rearm();
      return;
    }
    schedule_.Fired(now);
    Rearm();
    onFire_();  // last: the handler may change this timer
  }

  TimerSchedule schedule_;
  QTimer timer_;
  std::optional<std::int64_t> armed_;
  std::function<void()> onFire_;
};

}  // namespace

std::unique_ptr<TimerPort> QtTimerFactory::CreateTimer(std::function<void()> onFire) {
  return std::make_unique<QtTimer>(std::move(onFire));
}

std::int64_t QtTimerFactory::NowMs() {
  static const QElapsedTimer start = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return start.elapsed();
}

LocalTime SystemClock::Now() const {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace pulsefold
