/*
 * Runs real shell commands through EventCommands and checks the lines it passes to its callback. A
 * test posts events, turns the Qt event loop with RunUntil until Idle() holds, and then counts
 * lines by priority and text. The loop has to turn for the end of a command to be noticed, which
 * the queue test uses to keep its first counts fixed. The last test does the same through
 * EventCommandsThread, where the callback runs on another thread and the shared data needs a lock.
 */
#include "app/service/event_commands.h"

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
  // Without WaitForMoreEvents a call returns once nothing is pending, so this polls; the 20 ms
  // only bound a single turn.
  while (!done() && t.elapsed() < limitMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asked once more, so a condition met during the last turn counts even when the time is up.
  return done();
}

// The host name holds a quote, a blank and $(x), which would come out changed if a shell ever read
// it as code. Only the address differs between events, so tests tell them apart by it.
EventRecord Offline(const std::string& address) {
  return {"offline",        "Print\"er $(x)", address, "Lab", "2026-12-21T10:00:00+01:00",
          "Printer OFFLINE"};
}

int Count(const Lines& lines, Priority p, const std::string& part) {
  int n = 0;
  // The comparison and the && bind tighter than +=, so a line adds 1 only when both its priority
  // and its text match.
  for (const auto& [priority, text] : lines)
    n += priority == p && text.find(part) != std::string::npos;
  return n;
}

// The event reaches the command as environment variables. Standard output comes back as Info,
// standard error as Warning, and a non-zero exit status adds a Warning of its own.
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
  // With the Debug lines gone, the size check says that a failed start gives one Err line and no
  // exit status besides.
  std::erase_if(lines, [](const auto& l) { return l.first == Priority::Debug; });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, Priority::Err);
  EXPECT_NE(lines[0].second.find("cannot start \"/nonexistent/notify\""), std::string::npos);
}

// The shell puts sleep in the background and waits for it. Killing the shell alone would leave
// sleep running with the inherited output channels, so going idle well before 30 s matters here.
TEST(EventCommands, ASlowCommandIsKilledAfterTheTimeOutWithWhatItStarted) {
  Lines lines;
  EventCommands commands({"sh -c 'sleep 30 & wait'"}, 300ms,
                         [&](Priority p, const std::string& l) { lines.emplace_back(p, l); });
  QElapsedTimer t;
  t.start();
  commands.Post(Offline("10.0.0.2"));
  ASSERT_TRUE(RunUntil([&] { return commands.Idle(); }, 10000));
  EXPECT_LT(t.elapsed(), 10000);
  EXPECT_EQ(Count(lines, Priority::Warning, "event offline: sh: killed after 0.3 s"), 1);
}

TEST(EventCommands, OnlyTheHeadOfWhatACommandPrintsIsPassedOnThenHowMuchMoreThereWas) {
  struct Case {
    const char* name;
    const char* command;
    std::size_t passedAtMost;  // bytes of output in the lines passed on
    // Null means that no such line may appear.
    const char* last;          // the line about the rest, if any
  };
  // The rest is the output less the 4096 bytes kept: 1048576 - 4096 = 1044480. Both channels share
  // one bound, hence 3000 + 3000 - 4096 = 1904. The last row prints 4096 bytes, which still fit,
  // so nothing is reported as dropped.
  const Case cases[] = {
      {"a megabyte in lines", "sh -c 'yes 0123456789abcdef | head -c 1048576'", 4096,
       "1044480 more bytes of output dropped (the first 4096 are kept)"},
      {"a megabyte without a line end", "sh -c 'head -c 1048576 /dev/zero | tr \\0 x'", 4096,
       "1044480 more bytes of output dropped"},
      {"on both channels", "sh -c 'yes out | head -c 3000; yes err | head -c 3000 >&2'", 4096,
       "1904 more bytes of output dropped"},
      {"just below the bound", "sh -c 'yes 123 | head -c 4096'", 4096, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    EventCommands commands({c.command}, 10s,
                           [&](Priority p, const std::string& l) { lines.emplace_back(p, l); });
    commands.Post(Offline("10.0.0.2"));
    ASSERT_TRUE(RunUntil([&] { return commands.Idle(); }, 10000));
    std::size_t passed = 0;
    int about = 0;
    for (const auto& [p, text] : lines) {
      if (p == Priority::Debug) continue;
      // rfind from position 0 can match only at the start, so this checks the prefix, on the line
      // about dropped output too.
      ASSERT_EQ(text.rfind("event offline: sh: ", 0), 0u) << text;
      if (text.find("more bytes of output dropped") != std::string::npos) {
        ++about;
        EXPECT_EQ(p, Priority::Warning);
        if (c.last) {
          EXPECT_NE(text.find(c.last), std::string::npos) << text;
        }
        continue;
      }
      passed += text.size() - std::string("event offline: sh: ").size();
    }
    EXPECT_LE(passed, c.passedAtMost);
    // Line ends are not in the passed text. "yes 123" gives 1024 lines of four bytes, of which
    // 4096 - 1024 = 3072 remain, just the lower limit.
    EXPECT_GE(passed, c.passedAtMost - 1024);
    EXPECT_EQ(about, c.last ? 1 : 0);
  }
}

TEST(EventCommands, AtMostFourRunTheRestWaitInOrderAndTheOverflowIsCounted) {
  Lines lines;
  EventCommands commands({"sleep 0.2"}, 10s,
                         [&](Priority p, const std::string& l) { lines.emplace_back(p, l); });
  // The loop does not turn between the posts, so no end is noticed and no place comes free,
  // however long the posting takes.
  for (int i = 0; i < 100; ++i) commands.Post(Offline("10.0.1." + std::to_string(i)));
  // Nothing has ended yet: four run, 64 wait, the rest is dropped.
  EXPECT_EQ(commands.started(), 4u);
  // 100 posted, 4 running and 64 waiting leave 32 dropped.
  EXPECT_EQ(commands.dropped(), 100u - 4 - EventCommands::kMaxQueued);
  // One warning when dropping begins, not one for each event; the total follows in a line of its
  // own, checked below.
  EXPECT_EQ(Count(lines, Priority::Warning, "dropping events"), 1);
  ASSERT_TRUE(RunUntil([&] { return commands.Idle(); }, 30000));
  EXPECT_EQ(commands.started(), 4u + EventCommands::kMaxQueued);
  EXPECT_EQ(Count(lines, Priority::Warning, "32 dropped"), 1);
  std::vector<std::string> order;
  // The last word of each Debug line is the event's address. The 68 addresses must run from 0 to
  // 67, so the first posted are kept and the latest are dropped.
  for (const auto& [p, text] : lines)
    if (p == Priority::Debug) order.push_back(text.substr(text.rfind(' ') + 1));
  ASSERT_EQ(order.size(), 68u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], "10.0.1." + std::to_string(i));
}

TEST(EventCommands, OnTheirOwnThreadTheCallersLoopNeverStartsAProcess) {
  // Guards `lines` and `offThread`, which the callback writes from the other thread. All that the
  // callbacks touch is declared before `commands`, so it outlives them even when an ASSERT leaves
  // the block early.
  std::mutex lock;
  Lines lines;
  bool offThread = true;
  QThread* caller = QThread::currentThread();
  std::atomic<bool> idle = false;
  {
    EventCommandsThread commands({"sh -c 'echo \"$PULSEFOLD_ADDRESS\"'"}, 5s,
                                 [&](Priority p, const std::string& l) {
                                   std::lock_guard<std::mutex> hold(lock);
                                   // Once false it stays false, so a single line delivered on the
                                   // caller's thread fails the test.
                                   offThread = offThread && QThread::currentThread() != caller;
                                   lines.emplace_back(p, l);
                                 });
    commands.Post(Offline("10.0.0.7"));
    commands.Post(Offline("10.0.0.8"));
    // Asked for after both posts, so idle means that both commands are done. The flag is atomic,
    // so it does not matter which thread sets it.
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
