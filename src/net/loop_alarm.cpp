#include "net/loop_alarm.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "net/monotonic_clock.h"

namespace pulsefold {

LoopAlarm::LoopAlarm(std::function<void()> onExpiry) : onExpiry_(std::move(onExpiry)) {
  fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("timerfd_create failed");
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { OnReadable(); });
}

LoopAlarm::~LoopAlarm() {
  delete notifier_;
  ::close(fd_);
}

std::int64_t LoopAlarm::NowUs() const { return MonotonicNowUs(); }

void LoopAlarm::Arm(bool armed, std::int64_t us) {
  const std::optional<std::int64_t> atUs = armed ? std::optional(us) : std::nullopt;
  if (atUs == at_ && armed_ == atUs.has_value()) return;
  at_ = atUs;
  itimerspec when{};
  if (atUs) {
    // Set as a time from now: tools that fake the wall clock (libfaketime) move absolute
    // times even of the monotonic clock. A time that has passed expires at once, on the next
    // turn of the loop; an all-zero value would disarm.
    const std::int64_t us = std::max<std::int64_t>(1, *atUs - NowUs());
    when.it_value.tv_sec = static_cast<time_t>(us / 1000000);
    when.it_value.tv_nsec = static_cast<long>(us % 1000000) * 1000;
  }
  ::timerfd_settime(fd_, 0, &when, nullptr);
  armed_ = atUs.has_value();
}

void LoopAlarm::OnReadable() {
  std::uint64_t expirations = 0;
  // Nothing to read when the alarm was set again or cleared since it expired.
  if (::read(fd_, &expirations, sizeof expirations) != sizeof expirations) return;
  if (!armed_) return;
  armed_ = false;
  at_.reset();
  onExpiry_();
}

LocalTime SystemClock::Now() const {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace pulsefold
