// The heartbeat flash and the System Log.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "node_fixture.h"
#include "ring/ring_node.h"
#include "ring/status_display.h"

namespace pulsefold {
namespace {

using test::NodeFixture;

// `at` is an absolute time of the simulated clock in milliseconds, not a distance from the frame
// before.
struct Frame {
  std::int64_t at;
  TrayImage image;
  Color panel;
};

// Runs the fixture to each frame's time and checks the icon and the panel there.
void ExpectFrames(NodeFixture& f, const std::vector<Frame>& frames) {
  // Frames have to be listed in ascending time, because the same clock runs on from one to the
  // next. At least one picture must have been sent before, or back() has nothing to return.
  for (const Frame& fr : frames) {
    f.sched.RunUntil(fr.at);
    EXPECT_STREQ(TrayImageName(f.op.trayImages.back()), TrayImageName(fr.image)) << "at " << fr.at;
    // The picture last sent to the operator and the one kept in the display are checked
    // separately, so that the two can't drift apart.
    EXPECT_STREQ(TrayImageName(f.node.display().trayIcon), TrayImageName(fr.image)) << fr.at;
    EXPECT_STREQ(ColorName(f.node.display().panHeartBeat), ColorName(fr.panel)) << "at " << fr.at;
  }
}

TEST(HeartbeatFlash, BeatRunsThePulseAcrossAndEndsOnTheFlatLine) {
  NodeFixture f;
  f.Deliver("B10.0.0.1,10.0.0.2,10.0.0.3");
  // A tick comes every 80 ms: five pictures start at 0, 80, 160, 240 and 320, and the fifth tick
  // at 5 x 80 = 400 clears icon and panel. The frames at 79 and 399 pin down that nothing changes
  // a millisecond early.
  ExpectFrames(f, {{0, TrayImage::OK1, Color::Lime},
                   {79, TrayImage::OK1, Color::Lime},
                   {80, TrayImage::Ok2, Color::Lime},
                   {160, TrayImage::OK3, Color::Lime},
                   {240, TrayImage::OK4, Color::Lime},
                   {320, TrayImage::OK5, Color::Lime},
                   {399, TrayImage::OK5, Color::Lime},
                   {400, TrayImage::Nothing, Color::ButtonFace}});
  EXPECT_FALSE(f.node.tmrHeartBeat().Enabled());
  EXPECT_EQ(f.node.state().BeatFrame, 0);
  const std::size_t images = f.op.trayImages.size();
  f.RunFor(1000);
  EXPECT_EQ(f.op.trayImages.size(), images);  // idle: no further ticks
}

TEST(HeartbeatFlash, BypassStartsOnTheErrorImageWithTheSameFrames) {
  NodeFixture f;
  // Only the first picture differs from a beat's. From the first tick on the usual pulse runs,
  // while the panel keeps its red to the end.
  f.Deliver("XX - 10.0.0.3");
  ExpectFrames(f, {{0, TrayImage::Error, Color::Red},
                   {80, TrayImage::Ok2, Color::Red},
                   {320, TrayImage::OK5, Color::Red},
                   {400, TrayImage::Nothing, Color::ButtonFace}});
}

TEST(HeartbeatFlash, BeatDuringAFlashChangesAtOnceAndTheFlashEndsAsPlanned) {
  NodeFixture f;
  f.Deliver("B10.0.0.1,10.0.0.2,10.0.0.3");
  // The ticks at 80 and 160 are past, so the third is due at 240.
  f.sched.RunUntil(170);  // two ticks done
  // The new picture shows at once, but neither the timer nor the frame counter restarts: the tick
  // at 240 still draws OK4.
  f.Deliver("XX - 10.0.0.2");
  ExpectFrames(f, {{170, TrayImage::Error, Color::Red}, {240, TrayImage::OK4, Color::Red}});
  // Again only the picture of the moment changes. The tick at 320 goes on to OK5, and the flash
  // ends at 400, counted from the first beat.
  f.Deliver("B10.0.0.3,10.0.0.1,10.0.0.2", "10.0.0.3");
  ExpectFrames(f, {{240, TrayImage::OK1, Color::Lime},
                   {320, TrayImage::OK5, Color::Lime},
                   {400, TrayImage::Nothing, Color::ButtonFace}});
  // The next beat starts a fresh flash.
  f.sched.RunUntil(500);
  // The earlier flash is over, so this one counts from 500: its first tick falls at 580 and its
  // end at 900.
  f.Deliver("B10.0.0.2,10.0.0.3,10.0.0.1");
  ExpectFrames(f,
               {{580, TrayImage::Ok2, Color::Lime}, {900, TrayImage::Nothing, Color::ButtonFace}});
}

TEST(HeartbeatFlash, WithoutTicksABeatOrBypassShowsItsFirstPictureAndArmsNoTimer) {
  NodeFixture f;
  f.node.SetFlashTicks(false);
  for (const auto& [datagram, image, panel] :
       {std::tuple{"B10.0.0.1,10.0.0.2,10.0.0.3", TrayImage::OK1, Color::Lime},
        std::tuple{"XX - 10.0.0.3", TrayImage::Error, Color::Red}}) {
    f.Deliver(datagram);
    EXPECT_FALSE(f.node.tmrHeartBeat().Enabled()) << datagram;
    // The next deadline is the watchdog's: nothing wakes the node before it.
    EXPECT_EQ(f.node.NextDeadline(), f.node.tmrWatchdog().Deadline()) << datagram;
    // A whole flash would be over after 400 ms; here the first picture still stands, since no tick
    // comes to replace or clear it.
    ExpectFrames(f, {{f.sched.Now() + 400, image, panel}});
  }
}

std::vector<std::string> Shown(const NodeFixture& f) {
  std::vector<std::string> out;
  for (const auto& l : f.node.display().lstMessage) out.push_back(l.text);
  return out;
}

// Two digits make the text order agree with the numeric order, which the sorted log depends on.
// Meant for 0 to 99.
std::string Two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

TEST(SystemLog, LineIsTheTimeStampADashAndTheText) {
  const struct {
    LocalTime t;
    const char* text;
    // The stamp puts the day first and cuts the year to two digits, so 2000 and 2100 both read
    // "00".
    const char* line;
  } cases[] = {
      {{2027, 3, 5, 7, 8, 9}, "Broken : a to b", "05.03.27 07:08:09 - Broken : a to b"},
      {{2026, 12, 31, 23, 59, 59}, "", "31.12.26 23:59:59 - "},
      {{2000, 1, 1, 0, 0, 0}, "Reanimate Heartbeat !", "01.01.00 00:00:00 - Reanimate Heartbeat !"},
      {{2100, 10, 10, 12, 0, 1}, "x", "10.10.00 12:00:01 - x"},
  };
  for (const auto& c : cases) {
    // A fresh node for each case, because log lines pile up and the comparisons expect exactly
    // one.
    NodeFixture f;
    f.clock.fixed = c.t;
    f.AddLogMessage(c.text);
    EXPECT_EQ(f.op.logLines, std::vector<std::string>{c.line});
    EXPECT_EQ(Shown(f), std::vector<std::string>{c.line});
  }
}

TEST(SystemLog, FullLogDropsTheOldestLineOfTheDay) {
  NodeFixture f;
  for (int i = 0; i < 30; ++i) {
    f.clock.fixed = LocalTime{2027, 6, 15, 10, i / 60, i % 60};
    f.AddLogMessage("line " + Two(i));
    EXPECT_EQ(f.node.display().lstMessage.size(), static_cast<std::size_t>(std::min(i + 1, 27)));
  }
  const std::vector<std::string> shown = Shown(f);
  EXPECT_EQ(shown.front(), "15.06.27 10:00:03 - line 03");
  EXPECT_EQ(shown.back(), "15.06.27 10:00:29 - line 29");
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
}

// Stamps begin with the day, so as plain text "01.05.27" sorts before "30.04.27" and a purely
// alphabetical log would evict the newest lines first. The 2099 row adds a year "00" that must
// still count as later than "99".
TEST(SystemLog, AcrossAChangeOfMonthOrYearTheNewestLinesStay) {
  const struct {
    LocalTime last;  // day before the change
    LocalTime first;
    const char* firstStamp;
  } cases[] = {
      {{2027, 4, 30, 23, 0, 0}, {2027, 5, 1, 0, 0, 0}, "01.05.27 00:00:0"},
      {{2026, 12, 31, 23, 0, 0}, {2027, 1, 1, 0, 0, 0}, "01.01.27 00:00:0"},
      {{2099, 12, 31, 23, 0, 0}, {2100, 1, 1, 0, 0, 0}, "01.01.00 00:00:0"},
  };
  for (const auto& c : cases) {
    NodeFixture f;
    // Fills the log exactly to its limit, so each of the three lines that follow has to push out
    // one old line.
    for (int i = 0; i < 27; ++i) {
      LocalTime t = c.last;
      t.second = i;
      f.clock.fixed = t;
      f.AddLogMessage("old " + Two(i));
    }
    for (int i = 0; i < 3; ++i) {
      LocalTime t = c.first;
      t.second = i;
      f.clock.fixed = t;
      f.AddLogMessage("new " + Two(i));
    }
    const std::vector<std::string> shown = Shown(f);
    // Asserted because the checks below index up to element 26.
    ASSERT_EQ(shown.size(), 27u);
    EXPECT_NE(shown[0].find("old 03"), std::string::npos) << shown[0];
    for (int i = 0; i < 3; ++i) {
      // firstStamp stops before the last digit of the seconds, and i supplies it; this works as
      // long as i stays below 10.
      EXPECT_EQ(shown[24 + i], c.firstStamp + std::to_string(i) + " - new " + Two(i));
    }
  }
}

TEST(SystemLog, WithinOneDayTheOrderAndEvictionAreAlphabetical) {
  // The plain rule for lines of one day: sorted; when 27 are held, the first goes.
  std::vector<std::string> expected;
  NodeFixture f;
  // A fixed seed gives the same sequence in every run, and the unsigned arithmetic wraps in a
  // defined way.
  std::uint32_t seed = 12345;
  for (int i = 0; i < 60; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Yields 36000 to 36399, that is 10:00:00 to 10:06:39, so all lines share one date and text
    // order equals time order.
    const int secondOfDay = static_cast<int>((seed >> 8) % 400) + 36000;  // clock may go back
    const LocalTime t{2027, 8, 9, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60};
    const std::string text = std::string(1, static_cast<char>('a' + (seed >> 4) % 3)) + " text";
    f.clock.fixed = t;
    f.AddLogMessage(text);
    // Room is made before the new line is placed. The line that goes is the first of those already
    // held, even when the new one would sort before it.
    if (expected.size() > 26) expected.erase(expected.begin());
    const std::string line = FormatLogStamp(t) + " - " + text;
    // upper_bound puts a line behind its equals; as equal lines have the same text, their order
    // can't be seen in the result.
    expected.insert(std::upper_bound(expected.begin(), expected.end(), line), line);
  }
  EXPECT_EQ(Shown(f), expected);
}

TEST(SystemLog, SameTimeStampStandsInTheOrderOfTheTexts) {
  NodeFixture f;
  f.clock.fixed = LocalTime{2027, 2, 3, 4, 5, 6};
  // Added out of order on purpose. With equal stamps the text decides, and the empty one comes
  // first because its line is a prefix of the others.
  for (const char* text : {"Connected : b to c", "Broken : a to b", "Reanimate Heartbeat !", ""})
    f.AddLogMessage(text);
  EXPECT_EQ(Shown(f), (std::vector<std::string>{
                          "03.02.27 04:05:06 - ",
                          "03.02.27 04:05:06 - Broken : a to b",
                          "03.02.27 04:05:06 - Connected : b to c",
                          "03.02.27 04:05:06 - Reanimate Heartbeat !",
                      }));
}

}  // namespace
}  // namespace pulsefold
