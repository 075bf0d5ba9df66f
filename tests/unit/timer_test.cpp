// TimerSchedule: the timer semantics the ring relies on, over a millisecond clock.
#include "ring/timer_schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace pulsefold {
namespace {

// One step on the timer and the deadline it must leave. ms is read only for Interval steps;
// elsewhere it just holds the place before the deadline, so {Op::Enable, 100, 0, 1100} means
// enabled at 100 and due at 1100.
struct Op {
  enum What { Enable, Disable, Interval, Fired } what;
  std::int64_t at;
  std::int32_t ms = 0;
  std::optional<std::int64_t> deadline{};  // expected afterwards; none: never fires
};

// The steps of a case run in order on one timer, so each expected deadline depends on the steps
// before it.
struct Case {
  const char* name;
  std::vector<Op> ops;
};

TEST(TimerSchedule, Semantics) {
  const Case cases[] = {
      {"a new timer has a period of 1000 and is off", {{Op::Disable, 0}}},
      {"enabling a disabled timer starts a full period", {{Op::Enable, 100, 0, 1100}}},
      {"enabling an enabled timer changes nothing",
       {{Op::Enable, 100, 0, 1100}, {Op::Enable, 600, 0, 1100}}},
      {"disabling a disabled timer changes nothing, enabling after it starts afresh",
       {{Op::Disable, 50},
        {Op::Enable, 100, 0, 1100},
        {Op::Disable, 600},
        {Op::Disable, 650},
        {Op::Enable, 700, 0, 1700}}},
      {"a different period restarts a running countdown",
       {{Op::Enable, 0, 0, 1000}, {Op::Interval, 500, 300, 800}}},
      {"the same period changes nothing",
       {{Op::Enable, 0, 0, 1000}, {Op::Interval, 500, 1000, 1000}}},
      {"the period of a disabled timer is only stored",
       {{Op::Interval, 100, 300}, {Op::Enable, 200, 0, 500}}},
      {"period 0 never fires, a later period starts from the change",
       {{Op::Interval, 0, 0}, {Op::Enable, 10}, {Op::Interval, 900, 200, 1100}}},
      {"a negative period never fires", {{Op::Interval, 0, -5}, {Op::Enable, 10}}},
      {"each firing starts the next period from the planned time",
       {{Op::Enable, 0, 0, 1000}, {Op::Fired, 1000, 0, 2000}, {Op::Fired, 2003, 0, 3000}}},
      {"periods missed while busy are coalesced into one firing",
       {{Op::Enable, 0, 0, 1000}, {Op::Fired, 3500, 0, 4500}}},
      {"a disabled timer keeps its period",
       {{Op::Interval, 0, 250},
        {Op::Enable, 0, 0, 250},
        {Op::Disable, 100},
        {Op::Enable, 1000, 0, 1250}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new timer per case keeps one row from affecting the next and lets the defaults be checked
    // before the first step.
    TimerSchedule t;
    EXPECT_EQ(t.Interval(), 1000);
    EXPECT_FALSE(t.Enabled());
    for (const Op& op : c.ops) {
      // The table is in milliseconds; the schedule counts microseconds.
      const std::int64_t at = op.at * 1000;
      switch (op.what) {
        case Op::Enable:
          t.Enable(at);
          break;
        case Op::Disable:
          t.Disable();
          break;
        case Op::Interval:
          t.SetInterval(op.ms, at);
          break;
        // Fired slightly late, at 2003 for a deadline of 2000, the next deadline stays on the grid
        // at 3000. Fired at 3500 for a deadline of 1000, the planned 2000 is already past, so the
        // period runs from the firing and gives 4500.
        case Op::Fired:
          t.Fired(at);
          break;
      }
      const auto deadline = t.Deadline();
      // An empty deadline must not be dereferenced, hence the two branches. The division drops any
      // remainder below a millisecond.
      EXPECT_EQ(deadline ? std::optional<std::int64_t>(*deadline / 1000) : std::nullopt,
                op.deadline)
          << "after the step at " << op.at;
    }
  }
}

// Timers due at the same instant run in the order they were armed.
TEST(TimerSchedule, CountsItsArmings) {
  std::uint64_t armings = 0;
  // Both timers number their armings from one counter, which makes ArmedAt comparable between
  // them; the counter has to outlive them.
  TimerSchedule a(&armings), b(&armings);
  b.Enable(0);
  a.Enable(0);
  EXPECT_LT(b.ArmedAt(), a.ArmedAt());
  // Firing arms b again, so it moves behind a although it was enabled first.
  b.Fired(1'000'000);
  EXPECT_GT(b.ArmedAt(), a.ArmedAt());
  a.SetInterval(1000, 5);  // the same period: nothing armed
  EXPECT_LT(a.ArmedAt(), b.ArmedAt());
}

}  // namespace
}  // namespace pulsefold
