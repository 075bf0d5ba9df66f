/*
 * Runs each ring timer on its own timerfd, watched by the Qt loop. QtTimer takes the next deadline
 * from a schedule in whole milliseconds, adds the sub-millisecond phase and arms a DeadlineTimer
 * at that absolute instant. When it expires, the schedule advances and the timer is armed again
 * before the handler runs.
 */
#include "net/qt_timers.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "ring/timer_schedule.h"

namespace pulsefold {

namespace {

constexpr std::int64_t kNsPerMs = 1000000;

// Set on first use and shared by the timers and NowMs, so their millisecond values count from the
// same instant.
std::int64_t Origin() {
  static const std::int64_t origin = DeadlineTimer::NowNs();
  return origin;
}

class QtTimer : public TimerPort {
 public:
  explicit QtTimer(std::function<void()> onFire)
      : expiry_([this] { OnExpiry(); }), onFire_(std::move(onFire)) {}

  void SetEnabled(bool on) override {
    const std::int64_t now = DeadlineTimer::NowNs();
    if (on) {
      // Enabling a running timer keeps its phase. The test comes before Enable, which may change
      // the answer.
      if (!schedule_.Enabled()) StartCountdown(now);
      schedule_.Enable(Ms(now));
    } else {
      schedule_.Disable();
    }
    Rearm();
  }
  bool Enabled() const override { return schedule_.Enabled(); }
  void SetInterval(std::int32_t ms) override {
    const std::int64_t now = DeadlineTimer::NowNs();
    if (schedule_.Enabled() && ms != schedule_.Interval()) StartCountdown(now);
    schedule_.SetInterval(ms, Ms(now));
    Rearm();
  }
  std::int32_t Interval() const override { return schedule_.Interval(); }

 private:
  static std::int64_t Ms(std::int64_t ns) { return (ns - Origin()) / kNsPerMs; }

  // The schedule counts whole milliseconds; `phase_` is where within its millisecond the
  // countdown began.
  void StartCountdown(std::int64_t now) { phase_ = (now - Origin()) % kNsPerMs; }

  // A countdown begun 5.3 ms after the origin has Ms 5 and phase 300000 ns. If the schedule then
  // answers 15, the expiry is set for 15.3 ms, not 15.0.
  std::optional<std::int64_t> DeadlineNs() const {
    const std::optional<std::int64_t> ms = schedule_.Deadline();
    if (!ms) return std::nullopt;
    return Origin() + *ms * kNsPerMs + phase_;
  }

  void Rearm() {
    if (const auto deadline = DeadlineNs())
      expiry_.StartAt(*deadline);
    else
      expiry_.Stop();
  }

  void OnExpiry() {
    const std::optional<std::int64_t> due = schedule_.Deadline();
    if (!due) return;
    const std::int64_t now = DeadlineTimer::NowNs();
    // An expiry ahead of the current deadline is not counted as a firing; the timer just waits
    // again.
    if (now < *DeadlineNs()) {
      Rearm();
      return;
    }
    // With a due time of 15 and an interval of 10, a next deadline of 25 means no period was
    // missed and the phase is kept.
    schedule_.Fired(Ms(now));
    // Missed periods are coalesced: the next period then begins now.
    if (schedule_.Deadline() != *due + schedule_.Interval()) StartCountdown(now);
    Rearm();
    onFire_();  // last: the handler may change this timer
  }

  TimerSchedule schedule_;
  std::int64_t phase_ = 0;
  DeadlineTimer expiry_;
  std::function<void()> onFire_;
};

}  // namespace

DeadlineTimer::DeadlineTimer(std::function<void()> onExpiry) : onExpiry_(std::move(onExpiry)) {
  fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("timerfd_create failed");
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { OnReadable(); });
}

DeadlineTimer::~DeadlineTimer() {
  // The notifier goes before the descriptor it watches is closed.
  delete notifier_;
  ::close(fd_);
}

std::int64_t DeadlineTimer::NowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void DeadlineTimer::StartAt(std::int64_t monotonicNs) {
  if (monotonicNs < 1) monotonicNs = 1;  // an all-zero value would disarm
  itimerspec when{};
  // 2500000000 ns becomes 2 s and 500000000 ns; tv_nsec must stay below one second.
  when.it_value.tv_sec = static_cast<time_t>(monotonicNs / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(monotonicNs % 1000000000);
  ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr);  // a past time expires at once
  active_ = true;
}

void DeadlineTimer::Stop() {
  if (!active_) return;
  itimerspec when{};
  ::timerfd_settime(fd_, 0, &when, nullptr);
  active_ = false;
}

void DeadlineTimer::OnReadable() {
  std::uint64_t expirations = 0;
  // Nothing to read when the timer was re-armed or stopped since it expired.
  if (::read(fd_, &expirations, sizeof expirations) != sizeof expirations) return;
  if (!active_) return;
  // Cleared before the callback, so that a StartAt made inside it remains in force.
  active_ = false;
  onExpiry_();
}

std::unique_ptr<TimerPort> QtTimerFactory::CreateTimer(std::function<void()> onFire) {
  return std::make_unique<QtTimer>(std::move(onFire));
}

std::int64_t QtTimerFactory::NowMs() { return (DeadlineTimer::NowNs() - Origin()) / kNsPerMs; }

LocalTime SystemClock::Now() const {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace pulsefold
