#include "desk_fixture.h"

namespace pulsefold {
namespace {

constexpr int kScreenBottom = 600;
// Top of the pop-up when it is fully in: 600 - 68 = 532.
constexpr int kUpTop = kScreenBottom - TOfflineForm::kHeight;

// Where the pop-up is after each 2 ms tick from now on, until it hides or `ms` pass.
std::vector<int> Track(Desk& d, int ms) {
  std::vector<int> tops;
  for (int t = 0; t < ms && !d.OfflineForm.isHidden(); t += 2) {
    d.Advance(2);
    // The position is stored even for the tick that hides the window, so a full slide out gives 69
    // entries and not 68.
    tops.push_back(d.OfflineForm.y());
  }
  return tops;
}

TEST(PopUp, SlidesUpOnePixelPerTickToTheScreenEdgeAtTheRight) {
  Desk d;
  d.Advance(100);
  d.Deliver("XX - 10.77.0.3");  // the first notice, red
  TOfflineForm& f = d.OfflineForm;
  ASSERT_FALSE(f.isHidden());
  EXPECT_EQ(f.size(), QSize(234, 68));
  EXPECT_EQ(f.x(), 800 - 234);
  EXPECT_EQ(f.y(), kScreenBottom);
  EXPECT_TRUE(f.SlidingIn);
  EXPECT_EQ(Desk::CentreColour(f.panInfo), QColor(255, 0, 0));
  EXPECT_FALSE(f.imgOff->isHidden());
  EXPECT_TRUE(f.imgOn->isHidden());
  EXPECT_EQ(f.lblNet->text(), "Pulsefold [Office]");

  const std::vector<int> tops = Track(d, 69 * 2);
  ASSERT_EQ(tops.size(), 69u);
  // Tick 1 puts the top at 599 and tick 68 at 532, which is already the final position.
  for (int i = 0; i < 68; ++i) ASSERT_EQ(tops[i], kScreenBottom - 1 - i) << "tick " << i + 1;
  EXPECT_EQ(tops[68], kUpTop);  // the 69th tick ends the slide with the edges flush
  EXPECT_EQ(f.y() + f.height(), kScreenBottom);
  EXPECT_FALSE(f.SlidingIn);
  EXPECT_FALSE(f.tmrShow().Enabled());
  EXPECT_TRUE(f.tmrVisible().Enabled());
}

// tmrVisible runs from creation; a notice restarts it only when it changes the interval.
TEST(PopUp, StaysUpForTheVisibleTimeThenSlidesOutAndHides) {
  struct Case {
    const char* name;
    int messageTime;
    // At creation the interval is already 3000, so the notice at 100 leaves the countdown alone
    // and it ends at 3000. With 5000 the notice changes the interval, and the countdown ends at
    // 100 + 5000 = 5100.
    int leavesAt;  // ms after creation; the notice comes at 100
  } cases[] = {
      {"interval as at creation: counted from creation", 3000, 3000},
      {"new interval: counted from the notice", 5000, 5100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d(DeskConfig("Y", c.messageTime));
    d.Advance(100);
    d.Deliver("XX - 10.77.0.3");
    // RunUntil takes an absolute time, where Advance takes a step. Stopping 1 ms early pins the
    // moment the slide out begins.
    d.s.RunUntil(c.leavesAt - 1);
    EXPECT_EQ(d.OfflineForm.y(), kUpTop);
    EXPECT_FALSE(d.OfflineForm.tmrShow().Enabled());
    d.s.RunUntil(c.leavesAt);
    EXPECT_TRUE(d.OfflineForm.tmrShow().Enabled());
    EXPECT_FALSE(d.OfflineForm.tmrVisible().Enabled());
    const std::vector<int> tops = Track(d, 1000);
    ASSERT_EQ(tops.size(), 69u);  // 68 moves down, then the tick that hides it
    for (int i = 0; i < 68; ++i) ASSERT_EQ(tops[i], kUpTop + 1 + i) << "tick " << i + 1;
    EXPECT_TRUE(d.OfflineForm.isHidden());
    EXPECT_EQ(d.s.Now(), c.leavesAt + 69 * 2);
  }
}

TEST(PopUp, MessageTimeZeroStaysUp) {
  Desk d(DeskConfig("Y", 0));
  d.Deliver("XX - 10.77.0.3");
  // An interval of zero never fires, so nothing starts the slide out, however long the wait.
  d.Advance(10000);
  EXPECT_FALSE(d.OfflineForm.isHidden());
  EXPECT_EQ(d.OfflineForm.y(), kUpTop);
  d.Deliver("XX - 10.77.0.2", "10.77.0.3");
  EXPECT_EQ(d.OfflineForm.lblMessage->text(), "Backup OFFLINE");
}

TEST(PopUp, ShowMessageOtherThanYSetsTextsButNeverShows) {
  // Only an exact Y turns the pop-up on: lower case and a trailing blank both count as no.
  for (const char* option : {"y", "N", "Y "}) {
    SCOPED_TRACE(option);
    Desk d(DeskConfig(option));
    d.Deliver("XX - 10.77.0.3");
    EXPECT_TRUE(d.OfflineForm.isHidden());
    EXPECT_EQ(d.OfflineForm.lblMessage->text(), "Printer OFFLINE");
    EXPECT_EQ(d.OfflineForm.StateColor, Color::Red);
  }
}

// What the operator sees: colour and icon in the middle of the pop-up, its text and top edge.
struct Look {
  QColor colour;
  bool on, off;
  QString text;
};
Look LookOf(const TOfflineForm& f) {
  return {Desk::CentreColour(f.panInfo), !f.imgOn->isHidden(), !f.imgOff->isHidden(),
          f.lblMessage->text()};
}
void ExpectLook(const TOfflineForm& f, const QColor& colour, bool on, bool off,
                const QString& text) {
  const Look l = LookOf(f);
  EXPECT_EQ(l.colour, colour);
  EXPECT_EQ(l.on, on);
  EXPECT_EQ(l.off, off);
  EXPECT_EQ(l.text, text);
}

// Runs until the next showing starts sliding in (or `ms` pass); the time it started.
std::int64_t UntilNextShowing(Desk& d, int ms) {
  bool was = d.OfflineForm.SlidingIn;
  for (int t = 0; t < ms; t += 2) {
    d.Advance(2);
    if (!was && d.OfflineForm.SlidingIn && !d.OfflineForm.isHidden()) return d.s.Now();
    was = d.OfflineForm.SlidingIn;
  }
  return -1;
}

// The token holder dies: the watchdog's yellow notice, then two seconds later the red bypass.
TEST(PopUp, ANoticeDuringAShowingGetsItsOwnShowingAfterIt) {
  for (int offlineAt : {2100, 3050}) {  // while up; while sliding out
    SCOPED_TRACE(offlineAt);
    Desk d;
    TOfflineForm& f = d.OfflineForm;
    d.Advance(100);
    d.node.ShowNotice(Color::Yellow, "Reanimate Heartbeat !");
    d.s.RunUntil(offlineAt);
    d.Deliver("XX - 10.77.0.3");
    EXPECT_EQ(f.Waiting(), 1u);
    ExpectLook(f, QColor(255, 255, 0), false, false, "Reanimate Heartbeat !");

    // The yellow one leaves as planned (3000 after creation, the pop-up's first countdown),
    // and the red one slides in at once after it, with its icon.
    const std::int64_t redAt = UntilNextShowing(d, 2000);
    EXPECT_EQ(redAt, 3000 + 69 * 2);
    EXPECT_TRUE(f.SlidingIn);
    EXPECT_EQ(f.y(), kScreenBottom);
    ExpectLook(f, QColor(255, 0, 0), false, true, "Printer OFFLINE");
    EXPECT_EQ(f.Waiting(), 0u);

    // Its own time: slid in, then MessageTime up, then out.
    d.s.RunUntil(redAt + 69 * 2 + 3000 - 1);
    EXPECT_EQ(f.y(), kUpTop);
    ExpectLook(f, QColor(255, 0, 0), false, true, "Printer OFFLINE");
    d.s.RunUntil(redAt + 69 * 2 + 3000 + 69 * 2);
    EXPECT_TRUE(f.isHidden());
    d.Advance(5000);
    EXPECT_TRUE(f.isHidden());  // nothing more waited
  }
}

// A partition: many hosts at once. One showing per run of a colour, not one per host.
TEST(PopUp, ABurstIsGatheredIntoOneShowingPerColour) {
  Desk d;
  TOfflineForm& f = d.OfflineForm;
  d.Advance(100);
  d.node.ShowNotice(Color::Red, "Printer OFFLINE");
  d.Advance(500);
  for (const char* name : {"Backup", "Router", "Scanner", "Router"})
    d.node.ShowNotice(Color::Red, std::string(name) + " OFFLINE");
  d.node.ShowNotice(Color::Lime, "Printer ONLINE");
  EXPECT_EQ(f.Waiting(), 2u);

  ASSERT_GT(UntilNextShowing(d, 4000), 0);
  ExpectLook(f, QColor(255, 0, 0), false, true, "Backup, Router, Scanner OFFLINE");
  ASSERT_GT(UntilNextShowing(d, 4000), 0);
  ExpectLook(f, QColor(0, 255, 0), true, false, "Printer ONLINE");
  Track(d, 3500);
  EXPECT_TRUE(f.isHidden());
}

TEST(PopUp, AGatheredShowingNamesTheHostsOrCountsThem) {
  const auto fitsIn = [](std::size_t n) {
    return [n](const std::string& t) { return t.size() <= n; };
  };
  const std::vector<std::string> offline{"Printer OFFLINE", "Backup OFFLINE", "Router OFFLINE"};
  struct Case {
    std::vector<std::string> texts;
    std::size_t room;
    std::string shown;
  } cases[] = {
      {{"Printer OFFLINE"}, 3, "Printer OFFLINE"},
      {offline, 40, "Printer, Backup, Router OFFLINE"},
      {offline, 22, "Printer and 2 others OFFLINE"},
      {{"Printer ONLINE", "Backup ONLINE"}, 40, "Printer, Backup ONLINE"},
      {{"Reanimate Heartbeat !", "Config Error [Port] !"},
       60,
       "Reanimate Heartbeat !; Config Error [Port] !"},
      {{"Reanimate Heartbeat !", "Config Error [Port] !"}, 30, "Reanimate Heartbeat ! (+1)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NoticeQueue::Text(c.texts, fitsIn(c.room)), c.shown) << c.shown;

  // A host that flaps faster than a showing: the waiting showings stay bounded.
  NoticeQueue q;
  for (int i = 0; i < 50; ++i) q.Add(i % 2 ? Color::Lime : Color::Red, "Printer");
  EXPECT_EQ(q.Size(), NoticeQueue::kMaxWaiting);
  EXPECT_EQ(q.Next()->color, Color::Red);
}

TEST(PopUp, ANoticeWhileItStaysUpForeverTakesTheShowingOver) {
  Desk d(DeskConfig("Y", 0));
  d.node.ShowNotice(Color::Yellow, "Reanimate Heartbeat !");
  d.Advance(1000);
  d.Deliver("XX - 10.77.0.3");
  ExpectLook(d.OfflineForm, QColor(255, 0, 0), false, true, "Printer OFFLINE");
  EXPECT_EQ(d.OfflineForm.y(), kUpTop);
}

TEST(PopUp, AfterItsSlideOutTheNextNoticeShowsInItsColour) {
  Desk d;
  d.Deliver("XX - 10.77.0.3");
  d.Advance(5000);
  ASSERT_TRUE(d.OfflineForm.isHidden());
  d.node.ShowNotice(Color::Yellow, "Config Error [Port] !");
  EXPECT_FALSE(d.OfflineForm.isHidden());
  ExpectLook(d.OfflineForm, QColor(255, 255, 0), false, false, "Config Error [Port] !");
}

TEST(PopUp, EachTickReadsTheScreenAfresh) {
  Desk d;
  d.Deliver("XX - 10.77.0.3");
  d.Advance(20);
  d.screen = QRect(0, 0, 1024, 700);  // taller now: the pop-up's bottom edge is already above
  // Ten ticks have brought the top to 590. On a screen 700 high the slide would end at 700 - 68 =
  // 632, which is lower, so this tick ends the slide without moving the window.
  d.Advance(2);
  EXPECT_FALSE(d.OfflineForm.SlidingIn);
  EXPECT_EQ(d.OfflineForm.y(), kScreenBottom - 10);
}

}  // namespace
}  // namespace pulsefold

namespace pulsefold {
namespace {

TEST(PopUp, ANoticeSinkTakesTheNoticesInstead) {
  Desk d;
  std::vector<std::string> taken;
  // With a sink set, the notice goes to the callback and the pop-up is left out.
  d.MainForm.SetNoticeSink([&](Color, const std::string& text) { taken.push_back(text); });
  d.Deliver("XX - 10.77.0.3");
  EXPECT_EQ(taken, std::vector<std::string>{"Printer OFFLINE"});
  EXPECT_TRUE(d.OfflineForm.isHidden());
}

}  // namespace
}  // namespace pulsefold
