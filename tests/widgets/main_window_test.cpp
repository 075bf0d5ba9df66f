/*
 * Checks what the main window shows while a whole node runs behind it in virtual time. Datagrams
 * go in through the scripted server, replies and errors through the scripted client, and Advance()
 * lets the deadlines in between expire; the node then updates the window, whose widgets are read
 * directly. Colours are taken from a grabbed picture of the panel, so they are tested as painted.
 * The open failure test builds a second node by hand, because Desk starts its own in the
 * constructor.
 */
#include <QCloseEvent>
#include <QMessageBox>

#include "desk_fixture.h"

namespace pulsefold {
namespace {

const QColor kLimeRgb(0, 255, 0), kRedRgb(255, 0, 0);

// The positions are relative to each widget's parent, so Panel1 at 16, 20 is measured inside the
// panel that holds it. Equal minimum and maximum sizes mean that the window cannot be resized.
TEST(MainWindow, StartsWithTheDesignedLayout) {
  Desk d;
  EXPECT_EQ(d.MainForm.windowTitle(), "Pulsefold");
  EXPECT_EQ(d.MainForm.size(), QSize(557, 415));
  EXPECT_EQ(d.MainForm.minimumSize(), d.MainForm.maximumSize());
  struct Case {
    const char* name;
    QWidget* widget;
    QRect at;
  } cases[] = {
      {"Panel4", d.MainForm.Panel4, {4, 4, 205, 77}},
      {"panHeartBeat", d.MainForm.panHeartBeat, {52, 32, 101, 29}},
      {"panInfo", d.MainForm.panInfo, {4, 84, 205, 165}},
      {"lstOffline", d.MainForm.lstOffline, {20, 22, 165, 135}},
      {"Panel2", d.MainForm.Panel2, {4, 252, 205, 141}},
      {"Panel1", d.MainForm.Panel1, {16, 20, 173, 113}},
      {"lblRetry", d.MainForm.lblRetry, {60, 8, 65, 16}},
      {"lblBypass", d.MainForm.lblBypass, {4, 80, 165, 16}},
      {"lblByPassIP", d.MainForm.lblByPassIP, {4, 96, 165, 13}},
      {"Panel3", d.MainForm.Panel3, {212, 4, 341, 389}},
      {"lstMessage", d.MainForm.lstMessage, {8, 20, 325, 361}},
      {"staStatus", d.MainForm.staStatus, {0, 396, 557, 19}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.widget->geometry(), c.at) << c.name;
  EXPECT_EQ(d.MainForm.staPanel[0]->width(), 50);
  // QRect::right() is left + width - 1, so 556 is the last pixel column of the 557 wide status
  // bar.
  EXPECT_EQ(d.MainForm.staPanel[1]->geometry().right(), 556);

  EXPECT_EQ(d.MainForm.lblActivMaster->text(), "????");
  EXPECT_EQ(d.MainForm.lblNextMaster->text(), "????");
  EXPECT_TRUE(d.MainForm.lblRetry->isHidden());
  EXPECT_TRUE(d.MainForm.lblBypass->isHidden());
  EXPECT_TRUE(d.MainForm.lblByPassIP->isHidden());
  EXPECT_FALSE(d.MainForm.lstMessage->isEnabled());
  EXPECT_EQ(d.MainForm.staPanel[1]->text(), "10.77.0.1");
  EXPECT_EQ(Desk::CentreColour(d.MainForm.panHeartBeat), ButtonFace());
}

TEST(MainWindow, OwnAliasShowsBesideTheAddressInPanel1) {
  // DeskConfig() ends inside its alias section, so a line appended to it is one more alias.
  Desk d(DeskConfig() + "10.77.0.1=Desk\n");
  EXPECT_EQ(d.MainForm.staPanel[1]->text(), "Desk  [10.77.0.1]");
}

// One run of the ring as this node sees it; each step checks what the windows show.
TEST(MainWindow, BeatRetryBypassAndReturnShowInTheElements) {
  Desk d;
  TMainForm& m = d.MainForm;

  d.Deliver("B10.77.0.2,10.77.0.3,10.77.0.1", "10.77.0.3");
  EXPECT_EQ(m.lblActivMaster->text(), "Backup");
  EXPECT_EQ(m.lblNextMaster->text(), "Printer");
  EXPECT_EQ(Desk::CentreColour(m.panHeartBeat), kLimeRgb);
  d.Advance(500);
  EXPECT_EQ(Desk::CentreColour(m.panHeartBeat), ButtonFace());

  d.Deliver("A");
  EXPECT_FALSE(m.lblRetry->isHidden());

  // The notice ends the retry display and marks the named member as offline in several places at
  // once: the panel, the two labels, the offline list, the log and the pop-up.
  d.Deliver("XX - 10.77.0.3");
  EXPECT_TRUE(m.lblRetry->isHidden());
  EXPECT_EQ(Desk::CentreColour(m.panHeartBeat), kRedRgb);
  EXPECT_FALSE(m.lblBypass->isHidden());
  EXPECT_FALSE(m.lblByPassIP->isHidden());
  EXPECT_EQ(m.lblByPassIP->text(), "Printer");
  EXPECT_EQ(Desk::Lines(m.lstOffline), QStringList{"Printer"});
  ASSERT_EQ(m.lstMessage->count(), 1);
  EXPECT_TRUE(m.lstMessage->item(0)->text().endsWith(" - Broken : Backup to Printer"));
  EXPECT_FALSE(d.OfflineForm.isHidden());
  EXPECT_EQ(d.OfflineForm.lblMessage->text(), "Printer OFFLINE");
  d.Advance(500);

  // The bypassed member now leads the list itself, which takes back the marks of the bypass. The
  // log keeps its first line and gains a second.
  d.Deliver("B10.77.0.3,10.77.0.1,10.77.0.2", "10.77.0.3");
  EXPECT_EQ(m.lblActivMaster->text(), "Printer");
  EXPECT_EQ(m.lblNextMaster->text(), "10.77.0.1");
  EXPECT_TRUE(m.lblBypass->isHidden());
  EXPECT_TRUE(m.lblByPassIP->isHidden());
  EXPECT_EQ(m.lstOffline->count(), 0);
  ASSERT_EQ(m.lstMessage->count(), 2);
  EXPECT_TRUE(m.lstMessage->item(1)->text().endsWith(" - Connected : Backup to Printer"));
  EXPECT_EQ(Desk::CentreColour(m.panHeartBeat), kLimeRgb);
  EXPECT_EQ(d.OfflineForm.Waiting(), 1u);  // shown when the red one has had its time
  // The red message has been up for 500 ms of its 3000 when the green one queues behind it.
  // Another 3000 ms takes the clock past the end of the first.
  d.Advance(3000);
  EXPECT_EQ(d.OfflineForm.lblMessage->text(), "Printer ONLINE");
}

// This node takes the token three times and hands it on: panel 0 shows how each hand-over
// ended.
TEST(MainWindow, HandOverOutcomeShowsInStatusPanel0) {
  Desk d;
  const QLabel* panel0 = d.MainForm.staPanel[0];
  // Without the leading B the list is the token itself, so this node now holds it and hands it on
  // after the heartbeat interval of 1000 ms.
  d.Deliver("10.77.0.1,10.77.0.2,10.77.0.3", "10.77.0.3");
  d.Advance(1000);
  ASSERT_TRUE(d.client.Waiting());
  d.client.Reply("OK", "10.77.0.2");
  EXPECT_EQ(panel0->text(), "OK");

  d.Deliver("10.77.0.1,10.77.0.3,10.77.0.2", "10.77.0.2");
  d.Advance(1000 + 2 * 4000);  // both attempts run out: bypassed, the token kept
  EXPECT_EQ(panel0->text(), "");
  EXPECT_EQ(d.server.sent.back().data, "XX - 10.77.0.3");

  d.Advance(1000);  // the kept token goes to the member after the bypassed one
  ASSERT_TRUE(d.client.Waiting());
  // Of the whole error text just the number after the # reaches the narrow panel.
  d.client.Error("Socket Error # 10054\r\nConnection reset by peer");
  EXPECT_EQ(panel0->text(), "10054");
}

// No further datagram is delivered after the token, so the label comes from this node's own
// timed-out attempt. The client waiting again shows that the second attempt is already under way.
TEST(MainWindow, FailedAttemptShowsRetryAtOnce) {
  Desk d;
  d.Deliver("10.77.0.1,10.77.0.2,10.77.0.3", "10.77.0.3");
  d.Advance(1000 + 4000);  // the first of two attempts runs out
  EXPECT_TRUE(d.client.Waiting());
  EXPECT_FALSE(d.MainForm.lblRetry->isHidden());
}

// With 30 notices and room for 27 lines the three oldest drop out: the top line is the fourth
// notice and the last line the thirtieth.
TEST(MainWindow, LogShowsTheNewest27LinesInTheCoresOrder) {
  Desk d;
  for (int i = 1; i <= 30; ++i) {
    d.Deliver("XX - 10.77.1." + std::to_string(i));
    d.Advance(1000);
  }
  const QListWidget* log = d.MainForm.lstMessage;
  ASSERT_EQ(log->count(), 27);
  QStringList model;
  // The expected lines come from the node's own log, so a window that sorted or cut its list
  // differently would fail here.
  for (const LogLine& l : d.node.display().lstMessage) model << QString::fromStdString(l.text);
  EXPECT_EQ(Desk::Lines(log), model);
  EXPECT_TRUE(log->item(0)->text().endsWith(" to 10.77.1.4"));
  EXPECT_TRUE(log->item(26)->text().endsWith(" to 10.77.1.30"));
  // Every line is in sight: the disabled list cannot be scrolled.
  EXPECT_TRUE(log->viewport()->rect().contains(log->visualItemRect(log->item(26))));
}

// The left label keeps its left edge at x = 8 and grows to the right. The right label keeps its
// right edge at 164 and grows to the left, so its x has to change with the text.
TEST(MainWindow, MasterLabelsGrowAwayFromTheirAnchoredEdges) {
  const std::string longName = "a-rather-long-host-name.example";
  Desk d(DeskConfig("Y", 3000, "Office",
                    "10.77.0.4=" + longName + "-1\n10.77.0.5=" + longName + "-2\n"));
  // These addresses are not in the configured server list; their names are found through the
  // aliases alone.
  d.Deliver("B10.77.0.4,10.77.0.5,10.77.0.1");
  const QLabel* master = d.MainForm.lblActivMaster;
  const QLabel* next = d.MainForm.lblNextMaster;
  EXPECT_EQ(master->text().toStdString(), longName + "-1");
  EXPECT_EQ(master->x(), 8);
  EXPECT_EQ(next->x() + next->width(), 164);
  EXPECT_GT(next->width(), 100);
}

// Offscreen there is no notification area: hiding would leave no way back.
TEST(MainWindow, WithoutNotificationAreaStartupKeepsWindowAndCloseMinimises) {
  Desk d;
  // An assertion, because the rest holds just where there is no notification area; on a platform
  // with one the test stops here.
  ASSERT_FALSE(d.MainForm.tray()->Shown());
  EXPECT_FALSE(d.MainForm.isHidden());
  // close() returns false when the window refuses the close event, which it does here to minimise
  // itself instead.
  EXPECT_FALSE(d.MainForm.close());
  EXPECT_FALSE(d.MainForm.isHidden());
  EXPECT_TRUE(d.MainForm.isMinimized());
  EXPECT_EQ(d.MainForm.windowType(), Qt::Window);  // a frame the task bar lists
  d.MainForm.mnuShowClick();
  EXPECT_FALSE(d.MainForm.isMinimized());
}

// Desk lends its scheduler, clock and main window to a second node whose server cannot open. The
// window under test is main, which is attached to that second node.
TEST(MainWindow, OpenFailureShowsThePlainMessageAndAddsNoTrayIcon) {
  Desk d;
  sim::ScriptedServer busy;
  // The line break and the tags must come through unchanged, which shows that the box does not
  // read the system's text as markup.
  busy.openError = "Socket Error # 98\r\nAddress already in use <b>5000</b>";
  sim::ScriptedClient client;
  sim::SchedulerAlarm alarm(d.sched, [] {});
  NodeAssembly assembled(busy, client, alarm, d.MainForm, d.clock, nullptr);
  RingNode& node = assembled.node();
  TMainForm main;
  main.Attach(&node);
  main.show();
  StartupEnv env;
  env.loadConfig = [] { return ConfigFile{true, false, DeskConfig()}; };
  env.afterOpening = [&] { main.FinishStartup(); };
  const auto error = RunStartup(node, env, 0);
  ASSERT_TRUE(error);
  main.ShowStartupError(*error);
  EXPECT_FALSE(main.tray()->Added());
  EXPECT_FALSE(main.isHidden());
  // The box is found as a child of the window after ShowStartupError() has returned. A box that
  // ran its own event loop would hold the test up there.
  auto* box = main.findChild<QMessageBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), busy.openError);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  // Detached while the node still exists, as Desk does in its destructor.
  main.Attach(nullptr);
}

// Names and addresses come off the wire or from the configuration: never markup, and every
// byte one Latin-1 character.
TEST(PlainText, NetworkTextShowsAsItIs) {
  // Names come from the configuration; addresses from the wire are dotted IPv4 only.
  Desk d(DeskConfig("Y", 3000, "<i>R\xE9seau</i>", "10.77.0.9=<b>10.77.0.9</b>\n"));
  d.Deliver("XX - 10.77.0.9");
  EXPECT_EQ(d.MainForm.lblByPassIP->text(), "<b>10.77.0.9</b>");
  EXPECT_EQ(Desk::Lines(d.MainForm.lstOffline), QStringList{"<b>10.77.0.9</b>"});
  EXPECT_EQ(d.OfflineForm.lblMessage->text(), "<b>10.77.0.9</b> OFFLINE");
  // The configuration holds the single byte E9, which is é in Latin-1. Taken as UTF-8 it would be
  // invalid and the name would not match.
  EXPECT_EQ(d.OfflineForm.lblNet->text(), QString::fromUtf8("Pulsefold [<i>R\u00e9seau</i>]"));
  EXPECT_EQ(d.MainForm.tray()->Tip(), QString::fromUtf8("HeartBeat [<i>R\u00e9seau</i>]"));

  // A QLabel guesses by default whether its text is markup, so every label has to be set to plain
  // text. Going through all the labels of the three windows also catches one added later.
  for (QWidget* window : {static_cast<QWidget*>(&d.MainForm), static_cast<QWidget*>(&d.OfflineForm),
                          static_cast<QWidget*>(&d.frmInfo)}) {
    for (const QLabel* label : window->findChildren<QLabel*>())
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
}

}  // namespace
}  // namespace pulsefold
