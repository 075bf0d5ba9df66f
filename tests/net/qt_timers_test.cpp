/*
 * Checks the Qt timers against real elapsed time and the system clock against a plausible date.
 * The timer callbacks note when or how often they ran, and the tests compare those notes with
 * bounds. Qt delivers timer events from an event loop, so a callback can run only while
 * test::RunFor or test::RunUntil lets time pass. The callbacks write to locals by reference, so
 * these locals are declared before the timers that use them.
 */
#include "net/qt_timers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "loopback.h"

namespace pulsefold {
namespace {

using Clock = std::chrono::steady_clock;

// A steady clock cannot jump when the system time is set, so the bounds hold whatever happens to
// the wall clock.
double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One timer of 400 ms enabled at 0; `action` runs at 200 ms. A timer whose countdown goes on
// fires at 400 ms, one whose countdown restarts at 600 ms.
struct MidwayCase {
  const char* name;
  std::function<void(TimerPort&)> action;
  // Picks the due time: 400 ms, or 200 + 400 = 600 ms. The case with interval 401 is due at 601
  // ms, which the bounds for 600 still admit.
  bool restarts;
};

TEST(QtTimers, CountdownKeptOrRestartedAsTheRingExpects) {
  const MidwayCase cases[] = {
      {"enabling a running timer", [](TimerPort& t) { t.SetEnabled(true); }, false},
      {"setting the same interval", [](TimerPort& t) { t.SetInterval(400); }, false},
      {"setting a new interval", [](TimerPort& t) { t.SetInterval(401); }, true},
      {"disabling and enabling",
       [](TimerPort& t) {
         t.SetEnabled(false);
         t.SetEnabled(true);
       },
       true},
  };
  QtTimerFactory factory;
  for (const MidwayCase& c : cases) {
    std::vector<double> fired;
    const Clock::time_point t0 = Clock::now();
    auto timer = factory.CreateTimer([&] { fired.push_back(MsSince(t0)); });
    timer->SetInterval(400);
    timer->SetEnabled(true);
    test::RunFor(200);
    c.action(*timer);
    // Must be an ASSERT: fired[0] below exists only if the timer has fired.
    ASSERT_TRUE(test::RunUntil([&] { return !fired.empty(); }, 3000)) << c.name;
    timer->SetEnabled(false);
    // Never early; late only within the slack of a busy machine.
    const double due = c.restarts ? 600 : 400;
    EXPECT_GE(fired[0], due - 1) << c.name;
    EXPECT_LT(fired[0], due + 150) << c.name;
  }
}

TEST(QtTimers, FiresOncePerPeriodWhileEnabledAndNeverWithPeriodZero) {
  QtTimerFactory factory;
  int periodic = 0, zero = 0, negative = 0, disabled = 0, stoppedInside = 0;
  auto every50 = factory.CreateTimer([&] { ++periodic; });
  auto zeroPeriod = factory.CreateTimer([&] { ++zero; });
  auto negativePeriod = factory.CreateTimer([&] { ++negative; });
  auto neverEnabled = factory.CreateTimer([&] { ++disabled; });
  // Declared before it is assigned because the callback names it; the callback reads it only when
  // it runs, long after the assignment.
  std::unique_ptr<TimerPort> oneShot;
  oneShot = factory.CreateTimer([&] {
    ++stoppedInside;
    oneShot->SetEnabled(false);  // as the heartbeat flash stops itself
  });
  every50->SetInterval(50);
  zeroPeriod->SetInterval(0);
  negativePeriod->SetInterval(-5);
  neverEnabled->SetInterval(20);
  oneShot->SetInterval(30);
  for (TimerPort* t : {every50.get(), zeroPeriod.get(), negativePeriod.get(), oneShot.get()})
    t->SetEnabled(true);
  // 520 ms hold ten periods of 50 ms, with 20 ms to spare before an eleventh. The 30 ms timer
  // could fire 17 times if stopping inside its callback did not work.
  test::RunFor(520);
  every50->SetEnabled(false);
  const int atStop = periodic;
  test::RunFor(120);
  EXPECT_GE(periodic, 4);  // 10 on an idle machine; missed periods are not made up
  EXPECT_LE(periodic, 10);
  EXPECT_EQ(periodic, atStop);
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(negative, 0);
  EXPECT_EQ(disabled, 0);
  EXPECT_EQ(stoppedInside, 1);
  EXPECT_TRUE(zeroPeriod->Enabled());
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
