/*
 * Checks LoopAlarm in real time on the Qt loop, and SystemClock for a plausible date. Alarm
 * callbacks are awaited by turning the loop with RunUntil or RunFor.
 */
#include "net/loop_alarm.h"

#include <gtest/gtest.h>

#include <vector>

#include "loopback.h"

namespace pulsefold {
namespace {

// Never early; late only within the slack of a busy machine.
TEST(LoopAlarm, FiresOnceAtTheTimeLastSetAndNeverWhenCleared) {
  std::vector<std::int64_t> fired;
  LoopAlarm alarm([&] { fired.push_back(alarm.NowUs()); });
  const std::int64_t t0 = alarm.NowUs();
  alarm.Set(t0 + 100'000);
  alarm.Set(t0 + 200'000);  // replaces the first
  ASSERT_TRUE(test::RunUntil([&] { return !fired.empty(); }, 3000));
  // Also proves the replacement: a call from the first setting would come near t0 + 100 ms and
  // fail here.
  EXPECT_GE(fired[0], t0 + 200'000);
  EXPECT_LT(fired[0], t0 + 350'000);
  test::RunFor(150);
  EXPECT_EQ(fired.size(), 1u) << "one call per setting";
  EXPECT_FALSE(alarm.Armed());

  alarm.Set(alarm.NowUs() + 50'000);
  alarm.Set(std::nullopt);
  // Waits well past the 50 ms that was set, so an alarm still pending would show up.
  test::RunFor(150);
  EXPECT_EQ(fired.size(), 1u) << "cleared";
}

TEST(LoopAlarm, ATimeThatHasPassedFiresOnTheNextTurnOfTheLoop) {
  int fired = 0;
  LoopAlarm alarm([&] { ++fired; });
  alarm.Set(alarm.NowUs() - 5'000);
  EXPECT_EQ(fired, 0) << "not from inside Set";
  ASSERT_TRUE(test::RunUntil([&] { return fired == 1; }, 1000));
  // Zero counts as a time, unlike std::nullopt, which clears the alarm.
  alarm.Set(0);  // the clock's origin: long past
  ASSERT_TRUE(test::RunUntil([&] { return fired == 2; }, 1000));
}

TEST(SystemClock, GivesThePlausibleLocalDate) {
  const LocalTime t = SystemClock().Now();
  EXPECT_GE(t.year, 2024);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
}

}  // namespace
}  // namespace pulsefold
