/*
 * Follows the pop-up through a whole showing in virtual time: in from the bottom edge, a wait, out
 * again and hidden. The timer tmrShow drives both slides at one pixel per 2 ms tick, and
 * tmrVisible times the stay between them. Notices reach the pop-up through the node, either from a
 * delivered datagram or from ShowNotice. The screen is a rectangle the Desk holds, 800 by 600
 * unless a test changes it.
 */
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

TEST(PopUp, NoticeDuringAShowingChangesTheTextsOnly) {
  Desk d;
  TOfflineForm& f = d.OfflineForm;
  d.Deliver("XX - 10.77.0.3");  // red, sliding in
  d.Advance(20);
  // Colour and picture are fixed when a showing starts, so this yellow notice replaces the text
  // and leaves the red panel as it is.
  d.node.ShowNotice(Color::Yellow, "Reanimate Heartbeat !");
  EXPECT_EQ(f.lblMessage->text(), "Reanimate Heartbeat !");
  EXPECT_EQ(Desk::CentreColour(f.panInfo), QColor(255, 0, 0));
  EXPECT_FALSE(f.imgOff->isHidden());
  EXPECT_TRUE(f.SlidingIn);

  // The interval is unchanged, so the slide out began at 3000, and five ticks later the pop-up is
  // 5 pixels below its upper position.
  d.s.RunUntil(3000 + 10);  // sliding out
  ASSERT_FALSE(f.SlidingIn);
  ASSERT_GT(f.y(), kUpTop);
  // A notice that comes during the slide out neither turns the pop-up round nor queues another
  // showing.
  d.node.ShowNotice(Color::Lime, "Printer ONLINE");
  EXPECT_EQ(f.lblMessage->text(), "Printer ONLINE");
  Track(d, 1000);
  EXPECT_TRUE(f.isHidden());
  d.Advance(5000);
  EXPECT_TRUE(f.isHidden());  // not shown again

  d.node.ShowNotice(Color::Yellow, "Config Error [Port] !");  // the next showing: yellow
  EXPECT_FALSE(f.isHidden());
  EXPECT_EQ(Desk::CentreColour(f.panInfo), QColor(255, 255, 0));
  // Yellow has no picture of its own: both images are hidden.
  EXPECT_TRUE(f.imgOn->isHidden());
  EXPECT_TRUE(f.imgOff->isHidden());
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
