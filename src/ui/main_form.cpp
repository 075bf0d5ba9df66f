#include "ui/main_form.h"

#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>

#include "ring/ring_node.h"
#include "ui/bevel_panel.h"
#include "ui/icon_store.h"
#include "ui/info_form.h"
#include "ui/offline_form.h"
#include "ui/tray_icon.h"
#include "ui/ui_style.h"

namespace pulsefold {

namespace {

using Bevel = BevelPanel::Bevel;

// Tool windows normally get no task bar entry, so this frame relies on the tray icon to bring the
// window back.
constexpr Qt::WindowFlags kToolFrame = Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                       Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
// Without a notification area the window must be reachable from the task bar.
constexpr Qt::WindowFlags kPlainFrame = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                        Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                                        Qt::WindowMinimizeButtonHint;
// Row height in pixels forced on both lists by FillList; the 361 pixel high log shows about 27
// full rows.
constexpr int kLineHeight = 13;

BevelPanel* GroupPanel(QWidget* parent, const QRect& at) {
  auto* p = new BevelPanel(parent, Bevel::Lowered, Bevel::Raised, ButtonFace());
  p->setGeometry(at);
  return p;
}

// Changes a copy of the widget's palette, so its other colour roles stay as they were.
void SetTextColor(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, c);
  w->setPalette(pal);
}

// A label that sizes itself to its text, keeping its left edge.
QLabel* AutoLabel(QWidget* parent, int left, int top, const QString& text, const QFont& font,
                  const QColor& color) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(font);
  SetTextColor(l, color);
  l->setText(text);
  l->move(left, top);
  l->adjustSize();
  return l;
}

// Unlike AutoLabel, the rectangle stays put and the text is centred in it, so a later setText
// needs no new placement.
QLabel* FixedLabel(QWidget* parent, const QRect& at, const QString& text, const QFont& font,
                   const QColor& color) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(font);
  SetTextColor(l, color);
  l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  l->setGeometry(at);
  l->setText(text);
  return l;
}

QLabel* PictureAt(QWidget* parent, int left, int top, const QPixmap& pixmap) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setPixmap(pixmap);
  l->setGeometry(left, top, 32, 32);
  return l;
}

QListWidget* List(QWidget* parent, const QRect& at) {
  auto* l = new QListWidget(parent);
  l->setGeometry(at);
  l->setFont(SansFont(11));
  // Lets Qt measure one row for all; this holds because FillList gives every row the same height.
  l->setUniformItemSizes(true);
  l->setFocusPolicy(Qt::NoFocus);
  l->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return l;
}

void FillList(QListWidget* list, const QStringList& lines) {
  list->clear();
  for (const QString& text : lines) {
    // Constructing the item with the list as parent appends it and gives the list ownership; the
    // next clear deletes it.
    auto* item = new QListWidgetItem(text, list);
    item->setSizeHint(QSize(0, kLineHeight));
  }
}

}  // namespace

// The frame is picked once, by whether a notification area exists at this moment; closeEvent can
// still switch to the plain frame later.
TMainForm::TMainForm()
    : QWidget(nullptr, QSystemTrayIcon::isSystemTrayAvailable() ? kToolFrame : kPlainFrame) {
  setWindowTitle(QStringLiteral("Pulsefold"));
  setFixedSize(557, 415);
  setFont(SansFont(11));
  setWindowIcon(QIcon(IconStore::Get().Tray(TrayImage::OK3)));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, ButtonFace());
  setPalette(pal);
  setAutoFillBackground(true);

  const QFont title = SansFont(13, true);
  const IconStore& icons = IconStore::Get();

  Panel4 = GroupPanel(this, QRect(4, 4, 205, 77));
  AutoLabel(Panel4, 64, 12, QStringLiteral("Heartbeat"), title, kNavy);
  panHeartBeat = new BevelPanel(Panel4, Bevel::Raised, Bevel::Lowered, ButtonFace());
  panHeartBeat->setGeometry(52, 32, 101, 29);

  panInfo = GroupPanel(this, QRect(4, 84, 205, 165));
  AutoLabel(panInfo, 76, 8, QStringLiteral("Offline"), title, kNavy);
  lstOffline = List(panInfo, QRect(20, 22, 165, 135));

  Panel2 = GroupPanel(this, QRect(4, 252, 205, 141));
  AutoLabel(Panel2, 36, 5, QStringLiteral("Heartbeat Location"), title, kNavy);
  Panel1 = new BevelPanel(Panel2, Bevel::Raised, Bevel::Lowered, InfoTip());
  Panel1->setGeometry(16, 20, 173, 113);
  // The five pictures are 32 pixels wide and start 32 apart (6, 38, 70, 102, 134), so the cable
  // runs unbroken from one computer to the other.
  PictureAt(Panel1, 6, 29, icons.Of(Picture::ComputerCableRight));
  PictureAt(Panel1, 38, 29, icons.Of(Picture::Cable));
  PictureAt(Panel1, 70, 29, icons.Of(Picture::Cable));
  PictureAt(Panel1, 102, 29, icons.Of(Picture::Cable));
  PictureAt(Panel1, 134, 29, icons.Of(Picture::ComputerCableLeft));
  AutoLabel(Panel1, 8, 8, QStringLiteral("Master"), SansFont(13), kBlue);
  AutoLabel(Panel1, 136, 8, QStringLiteral("Next"), SansFont(13), kBlue);
  lblRetry = FixedLabel(Panel1, QRect(60, 8, 65, 16), QStringLiteral("Retry"), title, kMaroon);
  lblRetry->hide();
  const QColor text = palette().color(QPalette::WindowText);
  lblActivMaster = AutoLabel(Panel1, 8, 64, QStringLiteral("????"), SansFont(11), text);
  lblNextMaster = AutoLabel(Panel1, 140, 64, QStringLiteral("????"), SansFont(11), text);
  lblNextMaster->setAlignment(Qt::AlignRight | Qt::AlignTop);
  lblBypass = FixedLabel(Panel1, QRect(4, 80, 165, 16), QStringLiteral("Bypass"), title, kRed);
  lblBypass->hide();
  lblByPassIP = FixedLabel(Panel1, QRect(4, 96, 165, 13), QString(), SansFont(11, true), text);
  lblByPassIP->hide();
  PlaceMasterLabels();

  Panel3 = GroupPanel(this, QRect(212, 4, 341, 389));
  AutoLabel(Panel3, 136, 5, QStringLiteral("System Log"), title, kNavy);
  lstMessage = List(Panel3, QRect(8, 20, 325, 361));
  lstMessage->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  lstMessage->setEnabled(false);  // drawn greyed; neither selected nor scrolled

  staStatus = new QWidget(this);
  staStatus->setGeometry(0, 396, 557, 19);
  // Right edges of the two panels, with a gap of 2 between them: the first covers 0 to 50, the
  // second starts at 52 and is 505 wide.
  const int panelRight[2] = {50, 557};
  int left = 0;
  for (int i = 0; i < 2; ++i) {
    auto* p = new QLabel(staStatus);
    p->setTextFormat(Qt::PlainText);
    p->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    p->setIndent(2);
    p->setGeometry(left, 2, panelRight[i] - left, 17);
    staPanel[i] = p;
    left = panelRight[i] + 2;
  }

  mnuMain = new QMenu(this);
  mnuShow = mnuMain->addAction(QStringLiteral("Show"), this, [this] { mnuShowClick(); });
  QFont bold = mnuShow->font();
  bold.setBold(true);
  mnuShow->setFont(bold);
  // The default action matches what a double click on the tray icon does; the same menu also opens
  // on a right click in the window.
  mnuMain->setDefaultAction(mnuShow);
  Info1 = mnuMain->addAction(QStringLiteral("Info"), this, [this] { Info1Click(); });
  N1 = mnuMain->addSeparator();
  mnuExit = mnuMain->addAction(QStringLiteral("Exit"), this, [this] { mnuExitClick(); });

  tray_ = new TrayIcon(mnuMain, this);
  connect(tray_, &TrayIcon::doubleClicked, this, [this] { mnuShowClick(); });
}

// Runs before QWidget's destructor deletes the children, so the menu the icon uses still exists
// while the icon is taken away.
TMainForm::~TMainForm() { RemoveTrayIcon(); }

// Either window may be null: Info1Click then does nothing, and ShowNotice drops the notice unless
// a sink is set.
void TMainForm::SetWindows(TOfflineForm* offline, TfrmInfo* info) {
  offline_ = offline;
  info_ = info;
}

// The node is read again on every DisplayChanged, so it must stay alive until another node or null
// is attached. After null the widgets keep their last content.
void TMainForm::Attach(const RingNode* node) {
  node_ = node;
  if (node_) RenderAll();
}

void TMainForm::FinishStartup() {
  AddTrayIcon();
  // Hides the window only if the icon really appeared; otherwise the user would have no way back
  // to it.
  if (tray_->Shown()) hide();
}

void TMainForm::ConfigurationTaken() {
  tray_->Retip(node_ ? node_->state().NetName : std::string());
}

// Returns at once instead of waiting for an answer: show runs no nested event loop, and the box
// deletes itself when closed. The message is decoded from the local 8-bit encoding.
void TMainForm::ShowStartupError(const std::string& message) {
  auto* box = new QMessageBox(
      QMessageBox::Critical, QStringLiteral("Pulsefold"),
      QString::fromLocal8Bit(message.data(), static_cast<qsizetype>(message.size())),
      QMessageBox::Ok, this);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  box->show();
}

// Without an attached node the icon gets an empty net name.
void TMainForm::AddTrayIcon() { tray_->Add(node_ ? node_->state().NetName : std::string()); }

void TMainForm::RemoveTrayIcon() { tray_->Remove(); }

void TMainForm::mnuShowClick() {
  // A plain show would leave a minimised window minimised, which is the state closeEvent puts it
  // in when there is no tray icon.
  if (isMinimized())
    showNormal();
  else
    show();
  raise();
  activateWindow();
}

void TMainForm::Info1Click() {
  if (!info_) return;
  info_->show();
  info_->raise();
  info_->activateWindow();
}

QAction* TMainForm::AddSettingsItem(std::function<void()> onClick) {
  auto* item = new QAction(QStringLiteral("Settings"), mnuMain);
  connect(item, &QAction::triggered, this, [onClick = std::move(onClick)] { onClick(); });
  mnuMain->insertAction(N1, item);
  return item;
}

// exit, not quit: quit asks every window to close, and these windows refuse.
void TMainForm::mnuExitClick() { QCoreApplication::exit(0); }

void TMainForm::closeEvent(QCloseEvent* event) {
  // Refused in every case, so the window is only hidden or minimised and the program keeps
  // running.
  event->ignore();
  if (tray_->Shown()) {
    hide();
    return;
  }
  // No tray icon to come back through: keep the window in the task bar.
  if (windowType() == Qt::Tool) setWindowFlags(kPlainFrame);
  // Also needed after setWindowFlags, which hides the window when it changes the frame.
  showMinimized();
}

void TMainForm::contextMenuEvent(QContextMenuEvent* event) { mnuMain->popup(event->globalPos()); }

void TMainForm::showEvent(QShowEvent* event) {
  // Centres only once, so a window the user has moved comes back in the same place after being
  // hidden.
  if (!placed_) {
    placed_ = true;
    if (const QScreen* s = QGuiApplication::primaryScreen()) {
      const QRect g = s->geometry();
      move(g.x() + (g.width() - width()) / 2, g.y() + (g.height() - height()) / 2);
    }
  }
  QWidget::showEvent(event);
}

void TMainForm::ShowNotice(Color color, const std::string& text) {
  // A sink takes precedence: while one is set, the offline window gets no notices from here.
  if (noticeSink_)
    noticeSink_(color, text);
  else if (offline_)
    offline_->ShowNotice(color, text);
}

void TMainForm::SetTrayIcon(TrayImage image) { tray_->Set(image); }

// repaint draws immediately, whereas update would wait for the event loop.
void TMainForm::Repaint() { repaint(); }

// Call after either text changes. The active master keeps its left edge at 8 and grows to the
// right; the next master keeps its right edge at 164 and grows to the left, so a text 60 wide
// starts at 104.
void TMainForm::PlaceMasterLabels() {
  lblActivMaster->adjustSize();
  lblActivMaster->move(8, 64);
  lblNextMaster->adjustSize();
  lblNextMaster->move(164 - lblNextMaster->width(), 64);
}

void TMainForm::DisplayChanged(DisplayElement element) {
  if (!node_) return;
  const StatusDisplay& d = node_->display();
  switch (element) {
    case DisplayElement::panHeartBeat:
      panHeartBeat->SetColor(QColorOf(d.panHeartBeat));
      break;
    case DisplayElement::lblActivMaster:
      lblActivMaster->setText(FromWire(d.lblActivMaster));
      PlaceMasterLabels();
      break;
    case DisplayElement::lblNextMaster:
      lblNextMaster->setText(FromWire(d.lblNextMaster));
      PlaceMasterLabels();
      break;
    case DisplayElement::lblRetry:
      lblRetry->setVisible(d.lblRetry);
      break;
    // One element drives two labels: the address has no element of its own and is shown and hidden
    // together with the heading. Its text is set first, so it is current when it appears.
    case DisplayElement::lblBypass:
      lblByPassIP->setText(FromWire(d.lblByPassIP));
      lblBypass->setVisible(d.lblBypass);
      lblByPassIP->setVisible(d.lblBypass);
      break;
    // The list is rebuilt from the node's copy on every change, so the widget needs no state of
    // its own.
    case DisplayElement::lstOffline: {
      QStringList lines;
      for (const std::string& name : d.lstOffline) lines << FromWire(name);
      FillList(lstOffline, lines);
      break;
    }
    case DisplayElement::staStatus0:
      staPanel[0]->setText(FromWire(d.staStatus[0]));
      break;
    case DisplayElement::staStatus1:
      staPanel[1]->setText(FromWire(d.staStatus[1]));
      break;
    case DisplayElement::lstMessage: {
      QStringList lines;
      for (const LogLine& line : d.lstMessage) lines << FromWire(line.text);
      FillList(lstMessage, lines);
      break;
    }
  }
}

// A new DisplayElement must be added here as well as to the switch, or attaching a node leaves its
// widget with the old content until the next change is reported.
void TMainForm::RenderAll() {
  for (DisplayElement e :
       {DisplayElement::panHeartBeat, DisplayElement::lblActivMaster, DisplayElement::lblNextMaster,
        DisplayElement::lblRetry, DisplayElement::lblBypass, DisplayElement::lstOffline,
        DisplayElement::staStatus0, DisplayElement::staStatus1, DisplayElement::lstMessage})
    DisplayChanged(e);
}

}  // namespace pulsefold
