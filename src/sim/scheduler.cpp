#include "sim/scheduler.h"

namespace pulsefold::sim {

Scheduler::EventId Scheduler::At(std::int64_t when, std::function<void()> fn) {
  if (when < now_) when = now_;
  const EventId id = nextSeq_++;
  events_.emplace(Key{when, id}, std::move(fn));
  whenOf_.emplace(id, when);
  return id;
}

void Scheduler::Cancel(EventId id) {
  auto it = whenOf_.find(id);
  if (it == whenOf_.end()) return;
  events_.erase(Key{it->second, id});
  whenOf_.erase(it);
}

bool Scheduler::Pending(EventId id) const { return whenOf_.count(id) != 0; }

bool Scheduler::Step() {
  if (events_.empty()) return false;
  auto it = events_.begin();
  now_ = it->first.when;
  auto fn = std::move(it->second);
  whenOf_.erase(it->first.seq);
  events_.erase(it);
  ++eventsRun_;
  fn();
  return true;
}

std::uint64_t Scheduler::RunUntil(std::int64_t until, std::uint64_t maxEvents) {
  std::uint64_t n = 0;
  while (n < maxEvents && !events_.empty() && events_.begin()->first.when <= until) {
    Step();
    ++n;
  }
  if (now_ < until && (n < maxEvents)) now_ = until;
  return n;
}

bool Scheduler::RunUntilTrue(const std::function<bool()>& done, std::int64_t until) {
  if (done()) return true;
  while (!events_.empty() && events_.begin()->first.when <= until) {
    Step();
    if (done()) return true;
  }
  if (now_ < until) now_ = until;
  return done();
}

std::optional<std::int64_t> Scheduler::NextTime() const {
  if (events_.empty()) return std::nullopt;
  return events_.begin()->first.when;
}

void SimTimer::Rearm() {
  s_.Cancel(pending_);
  pending_ = 0;
  auto deadline = schedule_.Deadline();
  if (!deadline) return;
  pending_ = s_.At(*deadline, [this] {
    pending_ = 0;
    schedule_.Fired(s_.Now());
    Rearm();
    onFire_();
  });
}

void SimTimer::SetEnabled(bool on) {
  if (on == schedule_.Enabled()) return;
  if (on) {
    schedule_.Enable(s_.Now());
  } else {
    schedule_.Disable();
  }
  Rearm();
}

void SimTimer::SetInterval(std::int32_t ms) {
  if (ms == schedule_.Interval()) return;
  schedule_.SetInterval(ms, s_.Now());
  Rearm();
}

namespace {
// Days since 1970-01-01 for a civil date, and back (H. Hinnant's algorithms).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}
}  // namespace

LocalTime AddMilliseconds(const LocalTime& t, std::int64_t ms) {
  std::int64_t secs =
      DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 86400 +
      t.hour * 3600 + t.minute * 60 + t.second;
  secs += ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t rest = secs - days * 86400;
  LocalTime out;
  CivilFromDays(days, out.year, out.month, out.day);
  out.hour = static_cast<int>(rest / 3600);
  out.minute = static_cast<int>(rest / 60 % 60);
  out.second = static_cast<int>(rest % 60);
  return out;
}

LocalTime SimWallClock::Now() const { return AddMilliseconds(start_, s_.Now() + offsetMs_); }

}  // namespace pulsefold::sim
