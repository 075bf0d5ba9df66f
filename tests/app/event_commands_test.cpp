/*
 * Runs real child processes through EventCommands and checks the lines it reports. Each test posts
 * events, turns the Qt event loop with RunUntil until the commands are idle, and then counts or
 * compares the collected lines by priority and text. The last test uses the threaded variant,
 * where the line callback runs away from the caller's thread and the shared variables need a lock.
 */
#include "app/event_commands.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace pulsefold {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::pair<Priority, std::string>>;

// Turns the event loop until `done` or `limitMs` have passed.
bool RunUntil(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limitMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asks once more, so a condition met during the last turn still counts as success.
  return done();
}

// The host name holds a quote and a command substitution on purpose: it has to reach the output
// unchanged, not be run or split by a shell.
EventRecord Offline(const std::string& address) {
  return {"offline",        "Print\"er $(x)", address, "Lab", "2026-12-21T10:00:00+01:00",
          "Printer OFFLINE"};
}

// Adds one for each line with the given priority that contains the part; the comparison yields a
// bool that counts as 0 or 1.
int Count(const Lines& lines, Priority p, const std::string& part) {
  int n = 0;
  for (const auto& [priority, text] : lines)
    n += priority == p && text.find(part) != std::string::npos;
  return n;
}

// One command covers three reports: standard output becomes an Info line, standard error a
// Warning, and the non-zero exit status another Warning, each prefixed with the event and the
// program name.
TEST(EventCommands, CommandSeesTheEventAndItsOutputIsPrefixed) {
  Lines lines;
  EventCommands commands(
      {"sh -c 'echo \"$PULSEFOLD_EVENT|$PULSEFOLD_HOST|$PULSEFOLD_ADDRESS|$PULSEFOLD_NET|"
       "$PULSEFOLD_TIME|$PULSEFOLD_TEXT\"; echo oops >&2; exit 3'"},
      5s, [&](Priority p, const std::string& l) { lines.emplace_back(p, l); });
  commands.Post(Offline("10.0.0.2"));
  ASSERT_TRUE(RunUntil([&] { return commands.Idle(); }, 5000));
  EXPECT_EQ(Count(lines, Priority::Info,
                  "event offline: sh: offline|Print\"er $(x)|10.0.0.2|Lab|"
                  "2026-12-21T10:00:00+01:00|Printer OFFLINE"),
            1);
  EXPECT_EQ(Count(lines, Priority::Warning, "event offline: sh: oops"), 1);
  EXPECT_EQ(Count(lines, Priority::Warning, "event offline: sh: exit status 3"), 1);
}

TEST(EventCommands, ACommandThatCannotStartIsOneErrorLine) {
  Lines lines;
  EventCommands commands({"/nonexistent/notify --flag"}, 5s,
                         [&](Priority p, const std::string& l) { lines.emplace_back(p, l); });
  commands.Post(Offline("10.0.0.2"));
  ASSERT_TRUE(RunUntil([&] { return commands.Idle(); }, 5000));
  // Debug lines are left out because the test is about what an operator sees at the higher
  // priorities.
  std::erase_if(lines, [](const auto& l) { return l.first == Priority::Debug; });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, Priority::Err);
  EXPECT_NE(lines[0].second.find("cannot start \"/nonexistent/notify\""), std::string::npos);
}

// The shell puts a sleep of 30 seconds in the background and waits for it, so reaching idle within
// 10 seconds depends on the 300 ms limit.
TEST(EventCommands, ASlowCommandIsKilledAfterTheTimeOutWithWhatItStarted) {
  Lines lines;
  EventCommands commands({"sh -c 'sleep 30 & wait'"}, 300ms,
                         [&](Priority p, const std::string& l) { lines.emplace_back(p, l); });
  QElapsedTimer t;
  t.start();
  commands.Post(Offline("10.0.0.2"));
  ASSERT_TRUE(RunUntil([&] { return commands.Idle(); }, 10000));
  EXPECT_LT(t.elapsed(), 10000);
  EXPECT_EQ(Count(lines, Priority::Warning, "killed after"), 1);
}

TEST(EventCommands, AtMostFourRunTheRestWaitInOrderAndTheOverflowIsCounted) {
  Lines lines;
  EventCommands commands({"sleep 0.2"}, 10s,
                         [&](Priority p, const std::string& l) { lines.emplace_back(p, l); });
  // The loop is not turned between posts, so no process end can be noticed and no place comes
  // free. That makes the numbers exact: 100 posted, 4 started, 64 queued, 32 dropped.
  for (int i = 0; i < 100; ++i) commands.Post(Offline("10.0.1." + std::to_string(i)));
  // Nothing has ended yet: four run, 64 wait, the rest is dropped.
  EXPECT_EQ(commands.started(), 4u);
  EXPECT_EQ(commands.dropped(), 100u - 4 - EventCommands::kMaxQueued);
  EXPECT_EQ(Count(lines, Priority::Warning, "dropping events"), 1);
  ASSERT_TRUE(RunUntil([&] { return commands.Idle(); }, 30000));
  EXPECT_EQ(commands.started(), 4u + EventCommands::kMaxQueued);
  EXPECT_EQ(Count(lines, Priority::Warning, "32 dropped"), 1);
  std::vector<std::string> order;
  // Each Debug line ends in the event's address after the last blank, which gives the start order.
  // The 68 entries must be the first 68 posted, so it is the newest events that are dropped.
  for (const auto& [p, text] : lines)
    if (p == Priority::Debug) order.push_back(text.substr(text.rfind(' ') + 1));
  ASSERT_EQ(order.size(), 68u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], "10.0.1." + std::to_string(i));
}

TEST(EventCommands, OnTheirOwnThreadTheCallersLoopNeverStartsAProcess) {
  std::mutex lock;
  Lines lines;
  bool offThread = true;
  QThread* caller = QThread::currentThread();
  // Atomic because the WhenIdle callback may set it on another thread while this one polls it.
  std::atomic<bool> idle = false;
  {
    EventCommandsThread commands({"sh -c 'echo \"$PULSEFOLD_ADDRESS\"'"}, 5s,
                                 [&](Priority p, const std::string& l) {
                                   std::lock_guard<std::mutex> hold(lock);
                                   offThread = offThread && QThread::currentThread() != caller;
                                   lines.emplace_back(p, l);
                                 });
    // Both events are posted before WhenIdle, so idle is only expected once the two of them are
    // done.
    commands.Post(Offline("10.0.0.7"));
    commands.Post(Offline("10.0.0.8"));
    commands.WhenIdle([&] { idle = true; });
    ASSERT_TRUE(RunUntil([&] { return idle.load(); }, 5000));
    EXPECT_EQ(commands.started(), 2u);
  }
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_TRUE(offThread);
  EXPECT_EQ(Count(lines, Priority::Info, "event offline: sh: 10.0.0.7"), 1);
  EXPECT_EQ(Count(lines, Priority::Info, "event offline: sh: 10.0.0.8"), 1);
}

}  // namespace
}  // namespace pulsefold
