/*
 * Runs callbacks in virtual time from a map of buckets, one per microsecond instant, and lets
 * alarms that fall together share one queued event. Scheduling takes a slot and appends an entry
 * to its instant's bucket; stepping skips stale entries, moves the clock and frees the slot before
 * calling back. An alarm stands as an event of its own or as a seat in a train, which keeps its
 * lone frames owed until the owner catches up. Date arithmetic at the end turns virtual
 * milliseconds into local time.
 */
#include "sim/scheduler.h"

#include <algorithm>
#include <climits>

namespace pulsefold::sim {

namespace {
// The largest millisecond count that still fits after multiplying by 1000; At and RunUntil turn
// anything from here up into INT64_MAX.
constexpr std::int64_t kMaxMs = INT64_MAX / 1000;
}  // namespace

Scheduler::EventId Scheduler::At(std::int64_t when, std::function<void()> fn) {
  return AtMicros(when >= kMaxMs ? INT64_MAX : when * 1000, std::move(fn));
}

std::uint32_t Scheduler::TakeSlot() {
  if (free_.empty()) {
    slots_.emplace_back();
    return static_cast<std::uint32_t>(slots_.size() - 1);
  }
  const std::uint32_t slot = free_.back();
  free_.pop_back();
  return slot;
}

Scheduler::EventId Scheduler::AtMicros(std::int64_t whenUs, std::function<void()> fn) {
  const std::uint32_t slot = TakeSlot();
  slots_[slot].fn = std::move(fn);
  return Enqueue(whenUs, slot);
}

Scheduler::EventId Scheduler::AtMicros(std::int64_t whenUs, Callback fn, void* arg) {
  const std::uint32_t slot = TakeSlot();
  Slot& s = slots_[slot];
  s.call = fn;
  s.arg = arg;
  return Enqueue(whenUs, slot);
}

Scheduler::EventId Scheduler::Enqueue(std::int64_t whenUs, std::uint32_t slot) {
  // A past time lands in the bucket of the current instant, behind the events already waiting
  // there.
  if (whenUs < nowUs_) whenUs = nowUs_;
  Slot& s = slots_[slot];
  s.live = true;
  ++scheduled_;
  const auto end = buckets_.end();
  // Afterwards recent_[0] is the bucket of whenUs. Map iterators survive insertions, and
  // PruneFront resets those whose bucket it erases.
  if (recent_[0] == end || recent_[0]->first != whenUs) {
    if (recent_[1] != end && recent_[1]->first == whenUs) {
      std::swap(recent_[0], recent_[1]);
    } else {
      auto [it, added] = buckets_.try_emplace(whenUs);
      if (added && !spare_.empty()) {
        it->second.entries = std::move(spare_.back());
        spare_.pop_back();
      }
      recent_[1] = recent_[0];
      recent_[0] = it;
    }
  }
  recent_[0]->second.entries.push_back(Entry{slot, s.generation});
  // Slot 3 in generation 1 gives (1 << 32) | 3 = 4294967299.
  return (static_cast<EventId>(s.generation) << 32) | slot;
}

// Raising the generation makes the event's id and its bucket entry stale at once, so no bucket has
// to be searched; PruneFront skips the entry later.
void Scheduler::Release(std::uint32_t slot) {
  Slot& s = slots_[slot];
  if (s.fn) s.fn = nullptr;
  s.call = nullptr;
  s.live = false;
  if (++s.generation == 0) s.generation = 1;  // ids are never 0
  free_.push_back(slot);
}

void Scheduler::Cancel(EventId id) {
  if (Pending(id)) Release(static_cast<std::uint32_t>(id));
}

bool Scheduler::Pending(EventId id) const {
  const auto slot = static_cast<std::uint32_t>(id);
  if (slot >= slots_.size()) return false;
  const Slot& s = slots_[slot];
  return s.live && s.generation == static_cast<std::uint32_t>(id >> 32);
}

bool Scheduler::LastAt(std::int64_t whenUs, EventId id) const {
  if (whenUs < nowUs_) whenUs = nowUs_;
  const auto end = buckets_.end();
  auto it = end;
  for (const auto& r : recent_)
    if (r != end && r->first == whenUs) it = r;
  if (it == end) it = buckets_.find(whenUs);
  if (it == end || it->second.entries.empty()) return false;
  // A cancelled entry at the end still counts as the last, so a live event before it gets false;
  // for AlarmTrains that means one more train, in unchanged order.
  const Entry& e = it->second.entries.back();
  return e.slot == static_cast<std::uint32_t>(id) &&
         e.generation == static_cast<std::uint32_t>(id >> 32);
}

bool Scheduler::PruneFront() const {
  while (!buckets_.empty()) {
    auto it = buckets_.begin();
    Bucket& b = it->second;
    while (b.next < b.entries.size() && !IsLive(b.entries[b.next])) ++b.next;
    if (b.next < b.entries.size()) return true;
    b.entries.clear();
    spare_.push_back(std::move(b.entries));
    // The erase below would leave these iterators dangling.
    for (auto& r : recent_)
      if (r == it) r = buckets_.end();
    buckets_.erase(it);
  }
  return false;
}

bool Scheduler::Step() { return StepDue(INT64_MAX); }

bool Scheduler::StepDue(std::int64_t limitUs) {
  if (!PruneFront()) return false;
  auto it = buckets_.begin();
  if (it->first > limitUs) return false;
  Bucket& b = it->second;
  // Advanced before the call: the callback may schedule for this same instant, which appends to
  // this bucket and can move its storage.
  const Entry e = b.entries[b.next++];
  nowUs_ = it->first;
  ++eventsRun_;
  Slot& s = slots_[e.slot];
  if (s.call) {
    // Copied out and released first, because the callback may reuse this slot or grow slots_, and
    // its own id must no longer read as pending.
    const Callback call = s.call;
    void* const arg = s.arg;
    Release(e.slot);
    call(arg);
    return true;
  }
  auto fn = std::move(s.fn);
  Release(e.slot);
  fn();
  return true;
}

std::uint64_t Scheduler::RunUntil(std::int64_t until, std::uint64_t maxEvents) {
  const std::int64_t limit = until >= kMaxMs ? INT64_MAX : until * 1000;
  std::uint64_t n = 0;
  while (n < maxEvents && StepDue(limit)) ++n;
  // When maxEvents ended the loop, due events may remain, and moving the clock on would carry it
  // past them.
  if (nowUs_ < limit && (n < maxEvents)) nowUs_ = limit;
  return n;
}

std::optional<std::int64_t> Scheduler::NextTime() const {
  if (!PruneFront()) return std::nullopt;
  return buckets_.begin()->first / 1000;
}

std::optional<std::int64_t> Scheduler::NextTimeMicros() const {
  if (!PruneFront()) return std::nullopt;
  return buckets_.begin()->first;
}

SchedulerAlarm::~SchedulerAlarm() {
  // The queued event holds a raw pointer to this alarm. The scheduler and the trains must outlive
  // it.
  s_.Cancel(pending_);
  if (trains_) trains_->Leave(rider_);
}

bool SchedulerAlarm::Armed() const {
  return s_.Pending(pending_) || (trains_ && trains_->riders_[rider_].seated);
}

void SchedulerAlarm::RideTrains(AlarmTrains& trains, Frames& frames) {
  if (trains_) return;
  trains_ = &trains;
  frames_ = &frames;
  rider_ = trains.Join(this);
}

void SchedulerAlarm::CatchUp() {
  if (!trains_) return;
  AlarmTrains::Rider& r = trains_->riders_[rider_];
  if (r.owed == 0) return;
  // Cleared before the call, so a nested CatchUp finds nothing owed. Three owed from 1000000 with
  // a period of 250000 are the frames at 1.0, 1.25 and 1.5 s.
  const int n = std::exchange(r.owed, 0);
  frames_->RunFrames(r.firstOwedUs, r.lone.periodUs, n);
}

void SchedulerAlarm::Recount() {
  if (!trains_) return;
  AlarmTrains::Rider& r = trains_->riders_[rider_];
  if (r.seated) r.lone = frames_->LoneFrames(r.atUs);
}

void SchedulerAlarm::Expire() {
  // Cleared first, so that onExpiry_ can arm the alarm anew; the owed frames came due earlier and
  // run ahead of it.
  pending_ = 0;
  CatchUp();
  onExpiry_();
}

void SchedulerAlarm::Arm(bool armed, std::int64_t atUs) {
  // The same deadline keeps its place among the events of its instant (a rider its seat,
  // with the lone frames ahead counted again after the input).
  if (armed && trains_ && trains_->riders_[rider_].seated) {
    if (atUs == trains_->riders_[rider_].atUs) {
      Recount();
      return;
    }
  } else if (armed && atUs == at_ && s_.Pending(pending_)) {
    return;
  }
  // An alarm stands either as an event or as a seat, so both are withdrawn before a new deadline
  // is placed.
  s_.Cancel(pending_);
  pending_ = 0;
  if (trains_) trains_->Unseat(rider_);
  if (!armed) return;
  at_ = atUs;
  if (trains_) {
    const Frames::Lone lone = frames_->LoneFrames(atUs);
    if (lone.frames >= 1) {
      trains_->Board(rider_, atUs, lone);
      return;
    }
  }
  ArmRegular(atUs);
}

void SchedulerAlarm::ArmRegular(std::int64_t atUs) {
  at_ = atUs;
  pending_ = s_.AtMicros(
      at_, [](void* self) { static_cast<SchedulerAlarm*>(self)->Expire(); }, this);
}

AlarmTrains::~AlarmTrains() {
  for (const auto& t : open_) s_.Cancel(t->event);
}

std::uint32_t AlarmTrains::Join(SchedulerAlarm* alarm) {
  std::uint32_t r;
  if (freeRiders_.empty()) {
    r = static_cast<std::uint32_t>(riders_.size());
    riders_.emplace_back();
  } else {
    r = freeRiders_.back();
    freeRiders_.pop_back();
  }
  riders_[r].alarm = alarm;
  return r;
}

void AlarmTrains::Leave(std::uint32_t rider) {
  // Any seat left behind goes stale here, so it cannot match the next alarm that gets this number.
  Unseat(rider);
  Rider& r = riders_[rider];
  r.alarm = nullptr;
  r.owed = 0;
  freeRiders_.push_back(rider);
}

void AlarmTrains::Unseat(std::uint32_t rider) {
  Rider& r = riders_[rider];
  if (!r.seated) return;
  r.seated = false;
  ++r.generation;
}

void AlarmTrains::Board(std::uint32_t rider, std::int64_t atUs,
                        const SchedulerAlarm::Frames::Lone& lone) {
  Rider& r = riders_[rider];
  r.atUs = atUs;
  r.lone = lone;
  r.seated = true;
  // A seat in the train of that instant only while nothing was scheduled after it: the
  // alarm's own event would stand right behind the train's last rider.
  Train* train = nullptr;
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    if ((*it)->atUs != atUs) continue;
    // An unchanged counter answers without a bucket lookup. If neither test holds, a second train
    // for the same instant keeps the order.
    if ((*it)->scheduled == s_.Scheduled() || s_.LastAt(atUs, (*it)->event)) train = it->get();
    break;
  }
  if (!train) {
    if (spare_.empty()) spare_.push_back(std::make_unique<Train>());
    open_.push_back(std::move(spare_.back()));
    spare_.pop_back();
    train = open_.back().get();
    train->owner = this;
    train->atUs = atUs;
    train->seats.clear();
    train->event = s_.AtMicros(
        atUs,
        [](void* self) {
          auto* t = static_cast<Train*>(self);
          t->owner->Run(t);
        },
        train);
  }
  train->scheduled = s_.Scheduled();
  train->seats.push_back({rider, r.generation});
}

void AlarmTrains::Run(Train* train) {
  const auto at =
      std::find_if(open_.begin(), open_.end(), [train](const auto& t) { return t.get() == train; });
  // Taken out of open_ before its riders run: one that boards for this instant again gets another
  // train instead of growing the seats being walked.
  std::unique_ptr<Train> running = std::move(*at);
  open_.erase(at);
  s_.CountRun(-1);  // the train is no event of its own: each rider's expiry is one
  for (const Seat seat : running->seats) {
    Rider& r = riders_[seat.rider];
    // Seats emptied since boarding, also by riders earlier in this run, are skipped. With four
    // seats and one empty the count is 1 - 1 + 3 = 3.
    if (!r.seated || r.generation != seat.generation) continue;
    s_.CountRun(1);
    Unseat(seat.rider);
    if (r.lone.frames >= 1) {
      // A frame that comes due alone: the owner runs it later. The alarm goes on to the next
      // frame, or after the last to what the frame's expiry would have set it to.
      if (r.owed++ == 0) r.firstOwedUs = r.atUs;
      // A copy, since Board overwrites r.lone. Three frames at 1000000 with a period of 250000
      // become two at 1250000.
      SchedulerAlarm::Frames::Lone rest = r.lone;
      if (--rest.frames > 0) {
        Board(seat.rider, r.atUs + rest.periodUs, rest);
      } else {
        r.alarm->pending_ = 0;
        if (rest.thenUs) r.alarm->ArmRegular(*rest.thenUs);
      }
    } else {
      r.alarm->Expire();
    }
  }
  spare_.push_back(std::move(running));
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

// 20807 becomes doe 9790 in era 5, then yoe 26, doy 294 and mp 9, which is 2026-12-20 again.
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
  // This division and the next round down, not towards zero: -1 ms counts as -1 s, so just before
  // a midnight the result is 23:59:59 of the day before.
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
