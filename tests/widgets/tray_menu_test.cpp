#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QTimer>

#include "desk_fixture.h"
#include "ui/icon_store.h"

namespace pulsefold {
namespace {

// The picture in the icon now, as the tray icon holds it.
TrayImage Shown(const Desk& d) {
  // Icons are compared by cache key, which copies of one QIcon share, and not by their pixels.
  // This works only as long as the store hands out the same icon for a picture each time.
  const qint64 key = d.MainForm.tray()->icon()->icon().cacheKey();
  for (TrayImage image : {TrayImage::Normal, TrayImage::Nothing, TrayImage::Error, TrayImage::OK1,
                          TrayImage::Ok2, TrayImage::OK3, TrayImage::OK4, TrayImage::OK5}) {
    if (IconStore::Get().TrayIcon(image).cacheKey() == key) return image;
  }
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded here and the value returned after it means nothing.
  ADD_FAILURE() << "the icon holds no picture of the store";
  return TrayImage::Normal;
}

// Comparing names makes a failed expectation print readable frames.
std::string Name(TrayImage image) { return TrayImageName(image); }

TEST(TrayFlash, ShowsItsFramesInOrderAndEndsOnTheFlatLine) {
  struct Case {
    const char* datagram;
    TrayImage first;
    QColor colour;
  } cases[] = {
      {"B10.77.0.2,10.77.0.3,10.77.0.1", TrayImage::OK1, QColor(0, 255, 0)},
      {"XX - 10.77.0.3", TrayImage::Error, QColor(255, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datagram);
    Desk d;
    EXPECT_EQ(Name(Shown(d)), "imgNormal");
    d.Deliver(c.datagram);
    // The first frame is there at once, before any tick. With five ticks that makes six samples,
    // the last of them at 400 ms.
    std::vector<std::string> frames{Name(Shown(d))};
    std::vector<QColor> colours{Desk::CentreColour(d.MainForm.panHeartBeat)};
    for (int tick = 1; tick <= 5; ++tick) {
      d.Advance(80);
      frames.push_back(Name(Shown(d)));
      colours.push_back(Desk::CentreColour(d.MainForm.panHeartBeat));
    }
    // The two flashes differ in their first frame and in the panel colour. The colour stays
    // through four ticks and goes with the fifth, when the flat line appears.
    const std::vector<std::string> expected{Name(c.first), "imgOk2", "imgOK3",
                                            "imgOK4",      "imgOK5", "imgNothing"};
    EXPECT_EQ(frames, expected);
    const std::vector<QColor> expectedColours{c.colour, c.colour, c.colour,
                                              c.colour, c.colour, ButtonFace()};
    EXPECT_EQ(colours, expectedColours);
    EXPECT_FALSE(d.node.tmrHeartBeat().Enabled());
    // The timer is off, so the flat line stays and the icon does not go back to the normal
    // picture.
    d.Advance(400);
    EXPECT_EQ(Name(Shown(d)), "imgNothing");
  }
}

TEST(TrayFlash, BypassDuringAFlashRestartsThePictureNotTheTicks) {
  Desk d;
  d.Deliver("B10.77.0.2,10.77.0.3,10.77.0.1");
  d.Advance(100);  // one tick done
  // The error picture and the red panel replace the running flash at once, but the tick count goes
  // on. The next tick, at 160 ms, is the second since the beat, so it shows imgOK3 and not imgOk2.
  d.Deliver("XX - 10.77.0.3");
  EXPECT_EQ(Name(Shown(d)), "imgError");
  EXPECT_EQ(Desk::CentreColour(d.MainForm.panHeartBeat), QColor(255, 0, 0));
  d.Advance(60);  // 160 ms after the beat
  EXPECT_EQ(Name(Shown(d)), "imgOK3");
  d.Advance(240);  // 400 ms: the end planned at the beat
  EXPECT_EQ(Name(Shown(d)), "imgNothing");
  EXPECT_EQ(Desk::CentreColour(d.MainForm.panHeartBeat), ButtonFace());
}

TEST(TrayTip, NamesTheNetInAtMost62Characters) {
  const std::string fifty(50, 'n'), sixty(60, 'n');
  // The opening "HeartBeat [" takes 11 characters, so a name of 50 and the closing bracket make
  // exactly 62. A name of 60 is cut to 51 and the bracket is lost. A zero byte ends the name
  // early, also without a bracket, and an empty name gets a text of its own.
  struct Case {
    std::string netName;
    std::string tip;
  } cases[] = {
      {"", "Pulsefold Heartbeat"},
      {"Office", "HeartBeat [Office]"},
      {fifty, "HeartBeat [" + fifty + "]"},
      {sixty, "HeartBeat [" + sixty.substr(0, 51)},
      {std::string("Off\0ice", 7), "HeartBeat [Off"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrayTipText(c.netName).toStdString(), c.tip) << c.netName.size();
    EXPECT_LE(TrayTipText(c.netName).size(), kMaxTipLength);
  }
  EXPECT_EQ(TrayTipText(fifty).size(), 62);
}

// Markup stays text, and a run of blanks is not folded into one.
TEST(TrayTip, TheTrayShowsTheTipAsPlainText) {
  Desk d(DeskConfig("Y", 3000, "<b>Office</b> &  co"));
  ASSERT_TRUE(d.MainForm.tray()->Added());
  // The tip is read back as rich text. Setting it as HTML would swallow bare tags and fold the two
  // blanks into one, so the comparison holds only if the tip protects both.
  QTextDocument shown;
  shown.setHtml(d.MainForm.tray()->icon()->toolTip());
  EXPECT_EQ(shown.toPlainText(), "HeartBeat [<b>Office</b> &  co]");
}

TEST(Menu, HoldsShowInfoAndExitWithShowAsTheBoldDefault) {
  Desk d;
  const QList<QAction*> items = d.MainForm.mnuMain->actions();
  ASSERT_EQ(items.size(), 4);
  EXPECT_EQ(items[0], d.MainForm.mnuShow);
  EXPECT_EQ(items[0]->text(), "Show");
  EXPECT_EQ(items[1]->text(), "Info");
  EXPECT_TRUE(items[2]->isSeparator());
  EXPECT_EQ(items[3]->text(), "Exit");
  EXPECT_EQ(d.MainForm.mnuMain->defaultAction(), d.MainForm.mnuShow);
  EXPECT_TRUE(d.MainForm.mnuShow->font().bold());
  EXPECT_EQ(d.MainForm.tray()->icon()->contextMenu(), d.MainForm.mnuMain);

  // Also the main window's context menu, wherever in the window the right button goes.
  QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(100, 150), QPoint(300, 300));
  // The event goes to the innermost widget at that spot, the list's viewport, and still has to
  // bring up the window's menu.
  QApplication::sendEvent(d.MainForm.lstOffline->viewport(), &click);
  EXPECT_TRUE(d.MainForm.mnuMain->isVisible());
  d.MainForm.mnuMain->hide();
}

TEST(Menu, SettingsComesAfterInfoOnlyWhenAsked) {
  Desk d;
  int opened = 0;
  QAction* settings = d.MainForm.AddSettingsItem([&] { ++opened; });
  const QList<QAction*> items = d.MainForm.mnuMain->actions();
  ASSERT_EQ(items.size(), 5);
  EXPECT_EQ(items[1]->text(), "Info");
  EXPECT_EQ(items[2], settings);
  EXPECT_EQ(items[2]->text(), "Settings");
  EXPECT_TRUE(items[3]->isSeparator());
  EXPECT_EQ(items[4]->text(), "Exit");
  settings->trigger();
  EXPECT_EQ(opened, 1);
}

TEST(Menu, InfoShowsOnlyTheAboutWindowAndOkIsTheOnlyWayToCloseIt) {
  Desk d;
  // The main window is hidden first, so that the test can tell if Info brings it up as well.
  d.MainForm.hide();
  d.MainForm.Info1->trigger();
  EXPECT_FALSE(d.frmInfo.isHidden());
  EXPECT_TRUE(d.MainForm.isHidden());
  // The about window refuses close(), and only its button hides it.
  EXPECT_FALSE(d.frmInfo.close());
  EXPECT_FALSE(d.frmInfo.isHidden());
  d.frmInfo.cmdOK->click();
  EXPECT_TRUE(d.frmInfo.isHidden());

  d.MainForm.mnuShow->trigger();
  EXPECT_FALSE(d.MainForm.isHidden());
}

// The windows refuse every close, so ending must not depend on closing them.
TEST(Menu, ExitEndsTheEventLoop) {
  Desk d;
  d.frmInfo.show();
  // Quitting before the loop runs would have no effect, so the action is queued to trigger once
  // exec() has started. The exit code tells the two ends apart: 0 from the action, 2 from the time
  // limit.
  QTimer::singleShot(0, d.MainForm.mnuExit, &QAction::trigger);
  QTimer::singleShot(5000, [] { QCoreApplication::exit(2); });  // a bound, should Exit fail
  EXPECT_EQ(QCoreApplication::exec(), 0);
}

TEST(AboutWindow, IsFramelessOnTheInfoTipColourWithTheNameInBlue) {
  Desk d;
  TfrmInfo& f = d.frmInfo;
  EXPECT_TRUE(f.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(f.size(), QSize(422, 372));
  EXPECT_EQ(f.palette().color(QPalette::Window), InfoTip());
  EXPECT_EQ(f.Label5->text(), "Pulsefold");
  EXPECT_TRUE(f.Label5->font().bold());
  // A size in pixels does not change with the screen's resolution, which suits a layout in fixed
  // coordinates.
  EXPECT_EQ(f.Label5->font().pixelSize(), 32);
  EXPECT_EQ(f.Label5->palette().color(QPalette::WindowText), QColor(0, 0, 255));
  EXPECT_EQ(f.cmdOK->text(), "OK");
  struct Case {
    const char* name;
    QWidget* widget;
    QRect at;
  } cases[] = {
      {"Image1", f.Image1, {118, 12, 32, 32}}, {"Image2", f.Image2, {10, 61, 399, 176}},
      {"Label2", f.Label2, {0, 244, 421, 13}}, {"Label1", f.Label1, {4, 264, 425, 13}},
      {"Label3", f.Label3, {0, 284, 421, 13}}, {"Label4", f.Label4, {1, 304, 421, 13}},
      {"cmdOK", f.cmdOK, {172, 336, 75, 25}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.widget->geometry(), c.at) << c.name;
  // Only the position is compared, since the extent of a text depends on the fonts installed.
  EXPECT_EQ(f.Label5->pos(), QPoint(160, 12));
}

}  // namespace
}  // namespace pulsefold
