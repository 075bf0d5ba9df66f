// Virtual time for the simulation: an event queue stepped in deterministic order (by time,
// then by the order of scheduling).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ring/ports.h"

namespace pulsefold::sim {

class Scheduler {
 public:
  using EventId = std::uint64_t;

  Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  std::int64_t Now() const { return nowUs_ / 1000; }
  EventId At(std::int64_t when, std::function<void()> fn);
  EventId After(std::int64_t delay, std::function<void()> fn) {
    return At(Now() + delay, std::move(fn));
  }
  void Cancel(EventId id);
  bool Pending(EventId id) const;

  // Microsecond time, for datagrams in flight; timers stay on the millisecond grid. An event
  // never runs before the current instant.
  std::int64_t NowMicros() const { return nowUs_; }
  EventId AtMicros(std::int64_t whenUs, std::function<void()> fn);
  // The same for a plain function and its argument: no std::function to make, move and
  // destroy, for the events a ring schedules most (every node's alarm, several a second).
  using Callback = void (*)(void*);
  EventId AtMicros(std::int64_t whenUs, Callback fn, void* arg);

  // Runs the earliest event; false when none is left.
  bool Step();
  // Runs every event due up to `until`, then sets the clock to it. Returns the events run.
  std::uint64_t RunUntil(std::int64_t until, std::uint64_t maxEvents = UINT64_MAX);
  std::optional<std::int64_t> NextTime() const;
  std::optional<std::int64_t> NextTimeMicros() const;
  std::uint64_t EventsRun() const { return eventsRun_; }

  // Whether `id` is the last event scheduled so far for `whenUs`: one scheduled for that
  // instant next would run right after it.
  bool LastAt(std::int64_t whenUs, EventId id) const;
  // Events scheduled so far: while it stays the same, the last event of an instant stays so.
  std::uint64_t Scheduled() const { return scheduled_; }
  // An event that stands for others (an AlarmTrains train) counts as those: `n` more, or
  // fewer.
  void CountRun(std::int64_t n) { eventsRun_ += static_cast<std::uint64_t>(n); }

 private:
  // Events wait in one bucket per instant, in the order they were scheduled; rings arm
  // thousands of timers for the same millisecond, so buckets are few and long. A cancelled
  // event leaves its entry behind, recognised by the generation of its slot. An id is
  // (generation << 32) | slot.
  struct Entry {
    std::uint32_t slot, generation;
  };
  struct Bucket {
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  struct Slot {
    std::function<void()> fn;  // or, when empty, call(arg)
    Callback call = nullptr;
    void* arg = nullptr;
    std::uint32_t generation = 1;
    bool live = false;
  };
  std::uint32_t TakeSlot();
  EventId Enqueue(std::int64_t whenUs, std::uint32_t slot);
  bool IsLive(const Entry& e) const {
    const Slot& s = slots_[e.slot];
    return s.live && s.generation == e.generation;
  }
  void Release(std::uint32_t slot);
  // Runs the earliest event if it is due by `limitUs`.
  bool StepDue(std::int64_t limitUs);
  // Drops dead entries and empty buckets from the front; false when no live event is left.
  bool PruneFront() const;

  std::int64_t nowUs_ = 0;
  mutable std::map<std::int64_t, Bucket> buckets_;
  // The buckets used last: nodes arm their timers in step, alternating between a few times.
  mutable std::map<std::int64_t, Bucket>::iterator recent_[2] = {buckets_.end(), buckets_.end()};
  mutable std::vector<std::vector<Entry>> spare_;  // emptied bucket storage, for reuse
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::uint64_t eventsRun_ = 0;
  std::uint64_t scheduled_ = 0;
};

class AlarmTrains;

// A node's one deadline in virtual time. Its clock reads whole milliseconds, so that the
// ring's countdowns run on the millisecond grid as the summaries' figures assume.
class SchedulerAlarm : public Alarm {
 public:
  SchedulerAlarm(Scheduler& s, std::function<void()> onExpiry)
      : s_(s), onExpiry_(std::move(onExpiry)) {}
  ~SchedulerAlarm() override;
  SchedulerAlarm(const SchedulerAlarm&) = delete;
  SchedulerAlarm& operator=(const SchedulerAlarm&) = delete;
  std::int64_t NowUs() const override { return s_.Now() * 1000; }
  bool Armed() const;

  // What the owner tells of its deadlines, for riding AlarmTrains.
  class Frames {
   public:
    virtual ~Frames() = default;
    // Deadlines from one on, each come due alone to run only what nothing but the owner reads
    // (a frame of the heartbeat flash).
    struct Lone {
      int frames = 0;  // how many
      std::int64_t periodUs = 0;
      std::optional<std::int64_t> thenUs;  // the owner's deadline after the last of them
    };
    virtual Lone LoneFrames(std::int64_t atUs) = 0;
    // Runs `n` of them from `firstUs` on, as the alarm's expiries would have, one by one.
    virtual void RunFrames(std::int64_t firstUs, std::int64_t periodUs, int n) = 0;
  };
  // From now on, deadlines that start lone frames ride `trains`. The owner calls
  // CatchUp before each of its inputs.
  void RideTrains(AlarmTrains& trains, Frames& frames);
  // The frames that trains ran for the owner, run by the owner now.
  void CatchUp();
  // The owner's lone frames ahead, asked again (it was stopped, say).
  void Recount();

 private:
  friend class AlarmTrains;
  void Arm(bool armed, std::int64_t atUs) override;
  void ArmRegular(std::int64_t atUs);
  void Expire();

  Scheduler& s_;
  std::function<void()> onExpiry_;
  Scheduler::EventId pending_ = 0;
  std::int64_t at_ = 0;
  AlarmTrains* trains_ = nullptr;
  Frames* frames_ = nullptr;
  std::uint32_t rider_ = 0;
};

// Alarms whose deadlines fall together ride one event per instant. A train stands where the
// alarms' own events would have stood, one after another, and runs their expiries in that
// order, each counted as one event. A rider's frames that come due alone are not handed to
// its owner at their instant: the train counts them and takes the rider on to the next frame,
// or after the last to the owner's deadline after it (as the frame's expiry would have set
// the alarm); the owner runs them at its next input or expiry. Nothing else reads them
// meanwhile, so that a run goes on as with an event for each; what reads the owner between
// its inputs (a check after every event, say) sees its frames late.
class AlarmTrains {
 public:
  explicit AlarmTrains(Scheduler& s) : s_(s) {}
  ~AlarmTrains();
  AlarmTrains(const AlarmTrains&) = delete;
  AlarmTrains& operator=(const AlarmTrains&) = delete;

 private:
  friend class SchedulerAlarm;
  struct Rider {
    SchedulerAlarm* alarm = nullptr;
    std::uint32_t generation = 1;  // of its seat: a seat of an older one is empty
    bool seated = false;
    int owed = 0;  // frames the trains ran, not yet its owner
    std::int64_t atUs = 0, firstOwedUs = 0;
    SchedulerAlarm::Frames::Lone lone;  // from atUs on
  };
  struct Seat {
    std::uint32_t rider, generation;
  };
  struct Train {
    AlarmTrains* owner = nullptr;
    std::int64_t atUs = 0;
    Scheduler::EventId event = 0;
    std::uint64_t scheduled = 0;  // Scheduler::Scheduled() when it was last found the last
    std::vector<Seat> seats;
  };
  std::uint32_t Join(SchedulerAlarm* alarm);
  void Leave(std::uint32_t rider);
  void Unseat(std::uint32_t rider);
  void Board(std::uint32_t rider, std::int64_t atUs, const SchedulerAlarm::Frames::Lone& lone);
  void Run(Train* train);

  Scheduler& s_;
  std::vector<Rider> riders_;  // dense: a train's run reads no alarm but those that expire
  std::vector<std::uint32_t> freeRiders_;
  std::vector<std::unique_ptr<Train>> open_;  // not yet run, the latest last
  std::vector<std::unique_ptr<Train>> spare_;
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
