/*
 * Runs FormTimer on the real clock. One test reads RemainingMs to tell a restarted countdown from
 * one left running; the other pumps the event loop to see whether the callback comes.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "ui/form_timer.h"

namespace pulsefold {
namespace {

// Long periods and a short sleep: whether a countdown was restarted shows with wide margins.
TEST(FormTimer, KeepsTheCountdownUnlessThePeriodChanges) {
  int fired = 0;
  FormTimer t([&] { ++fired; });
  t.SetInterval(60000);
  t.SetEnabled(true);
  QThread::msleep(300);
  t.SetEnabled(true);
  // After the 300 ms sleep an undisturbed countdown has about 59700 ms left, while a restarted one
  // would read close to 60000. The limit of 59800 lies between the two.
  EXPECT_LE(t.RemainingMs(), 59800) << "enabling an enabled timer restarted it";
  t.SetInterval(60000);
  EXPECT_LE(t.RemainingMs(), 59800) << "the same period restarted it";
  t.SetInterval(120000);
  EXPECT_GT(t.RemainingMs(), 119000) << "a new period did not restart it";
  t.SetEnabled(false);
  EXPECT_EQ(t.RemainingMs(), -1);
  t.SetInterval(50000);
  EXPECT_EQ(t.RemainingMs(), -1) << "a disabled timer only stores its period";
  EXPECT_EQ(fired, 0);
}

TEST(FormTimer, PeriodZeroNeverFires) {
  int fired = 0;
  FormTimer t([&] { ++fired; });
  t.SetInterval(0);
  t.SetEnabled(true);
  EXPECT_TRUE(t.Enabled());
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(fired, 0);
  // The timer is still enabled, so the new period alone has to start it.
  t.SetInterval(20);
  while (clock.elapsed() < 5000 && fired == 0)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_GE(fired, 1);
}

}  // namespace
}  // namespace pulsefold
