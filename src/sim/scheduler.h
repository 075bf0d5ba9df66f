// Virtual time for the simulation: an event queue stepped in deterministic order (by time,
// then by the order of scheduling).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "ring/ports.h"
#include "ring/timer_schedule.h"

namespace pulsefold::sim {

class Scheduler {
 public:
  using EventId = std::uint64_t;

  std::int64_t Now() const { return now_; }
  EventId At(std::int64_t when, std::function<void()> fn);
  EventId After(std::int64_t delay, std::function<void()> fn) { return At(now_ + delay, fn); }
  void Cancel(EventId id);
  bool Pending(EventId id) const;

  // Runs the earliest event; false when none is left.
  bool Step();
  // Runs every event due up to `until`, then sets the clock to it. Returns the events run.
  std::uint64_t RunUntil(std::int64_t until, std::uint64_t maxEvents = UINT64_MAX);
  // Steps until `done()` holds or `until` passes; true when `done()` held.
  bool RunUntilTrue(const std::function<bool()>& done, std::int64_t until);
  std::optional<std::int64_t> NextTime() const;
  std::uint64_t EventsRun() const { return eventsRun_; }

 private:
  struct Key {
    std::int64_t when;
    EventId seq;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };
  std::int64_t now_ = 0;
  EventId nextSeq_ = 1;
  std::map<Key, std::function<void()>> events_;
  std::map<EventId, std::int64_t> whenOf_;
  std::uint64_t eventsRun_ = 0;
};

// TimerPort over virtual time.
class SimTimer : public TimerPort {
 public:
  SimTimer(Scheduler& s, std::function<void()> onFire) : s_(s), onFire_(std::move(onFire)) {}
  ~SimTimer() override { s_.Cancel(pending_); }
  void SetEnabled(bool on) override;
  bool Enabled() const override { return schedule_.Enabled(); }
  void SetInterval(std::int32_t ms) override;
  std::int32_t Interval() const override { return schedule_.Interval(); }

 private:
  void Rearm();
  Scheduler& s_;
  std::function<void()> onFire_;
  TimerSchedule schedule_;
  Scheduler::EventId pending_ = 0;
};

class SimTimerFactory : public TimerFactory {
 public:
  explicit SimTimerFactory(Scheduler& s) : s_(s) {}
  std::unique_ptr<TimerPort> CreateTimer(std::function<void()> onFire) override {
    return std::make_unique<SimTimer>(s_, std::move(onFire));
  }

 private:
  Scheduler& s_;
};

// Local time that starts at a fixed date and follows virtual time.
class SimWallClock : public WallClock {
 public:
  SimWallClock(const Scheduler& s, LocalTime start = {2026, 12, 20, 8, 0, 0},
               std::int64_t offsetMs = 0)
      : s_(s), start_(start), offsetMs_(offsetMs) {}
  LocalTime Now() const override;
  void SetOffset(std::int64_t ms) { offsetMs_ = ms; }

 private:
  const Scheduler& s_;
  LocalTime start_;
  std::int64_t offsetMs_;
};

// `t` moved on by `ms` milliseconds (whole seconds count), across days, months and years.
LocalTime AddMilliseconds(const LocalTime& t, std::int64_t ms);

}  // namespace pulsefold::sim
