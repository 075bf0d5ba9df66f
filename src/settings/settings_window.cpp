/*
 * Shows the settings draft in a tabbed window and keeps draft, verdicts and widgets in step. The
 * constructor builds the pages from kFieldRules, connects the signals and then loads the file;
 * after that, a change to a Pulsefold.cfg field updates draft_ and runs through Edited, Check and
 * Show, which repaint the messages, the tab marks and the Save button. filling_ cuts that path
 * while Load sets the widgets. The last page stands apart from the draft: the key, the login entry
 * and the notice preference are written as soon as their control is used.
 */
#include "settings/settings_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <array>

#include "auth/key.h"
#include "settings/desktop_prefs.h"
#include "settings/key_files.h"
#include "settings/key_rotation.h"
#include "settings/login_entry.h"
#include "ui/icon_store.h"
#include "ui/ui_style.h"

namespace pulsefold {

namespace {

using V = ConfigValue;

constexpr std::size_t Index(V v) { return static_cast<std::size_t>(v); }

const QColor kErrorText(176, 0, 0);
const QColor kWarningText(128, 80, 0);
const QColor kNeededText(64, 64, 64);
// The same colour as MarkField's style sheet: 255, 224, 224 is #ffe0e0.
const QColor kWrongCell(255, 224, 224);

QString Text(const std::string& s) { return FromWire(s); }

// Plain text, because a message may quote a typed value or a line of the file, which must not be
// read as markup.
QLabel* MessageLabel(QWidget* parent, const QString& name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->hide();
  return l;
}

// An empty text hides the label, so the same call sets a message and clears it. The palette is
// copied and changed in one role; the label's other colours stay.
void ShowMessageIn(QLabel* label, const QString& text, const QColor& colour) {
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, colour);
  label->setPalette(pal);
  label->setText(text);
  label->setVisible(!text.isEmpty());
}

// The empty style sheet takes the mark off again.
void MarkField(QWidget* field, bool bad) {
  field->setStyleSheet(bad ? QStringLiteral("background-color: #ffe0e0;") : QString());
}

// "P&ort:" drawn with its shortcut letter underlined; the shortcut itself is the window's, so
// that it reaches a field on a page not shown.
QString MnemonicHtml(const QString& text) {
  // In "P&ort:" the & goes and the o comes out underlined. A & at the very end has no letter after
  // it and is shown as itself. The rest is escaped, since the label reads the result as rich text.
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'&' && i + 1 < text.size()) {
      out += QStringLiteral("<u>") + QString(text[i + 1]).toHtmlEscaped() + QStringLiteral("</u>");
      // Steps over the letter just written, which would otherwise appear twice.
      ++i;
    } else {
      out += QString(text[i]).toHtmlEscaped();
    }
  }
  return out;
}

QString Plain(const QString& text) { return QString(text).remove(u'&'); }

QTableWidget* Table(QWidget* parent, const QString& name, const QStringList& headers) {
  auto* t = new QTableWidget(0, static_cast<int>(headers.size()), parent);
  t->setObjectName(name);
  t->setHorizontalHeaderLabels(headers);
  t->verticalHeader()->hide();
  t->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  // One row at a time, as the buttons beside a table act on its current row.
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  // Not AnyKeyPressed: the view would take the Alt shortcuts as typing.
  t->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                     QAbstractItemView::SelectedClicked);
  t->setTabKeyNavigation(false);  // Tab goes on to the next control; arrows move in the table
  t->setMinimumHeight(90);
  return t;
}

QLabel* FieldLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(MnemonicHtml(text), parent);
  l->setTextFormat(Qt::RichText);
  return l;
}

QPushButton* Button(QWidget* parent, const QString& name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  return b;
}

// A yes-or-no question about a step that cannot be undone, its text plain (it may hold a file
// name); No is the default, for Enter and Esc alike.
bool Confirm(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("Pulsefold Settings"), text,
                  QMessageBox::Yes | QMessageBox::No, parent);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::No);
  // Closing the box by its frame counts as the escape button too, hence as No.
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

// A cell without an item reads as empty.
QString CellText(const QTableWidget* t, int row, int column) {
  const QTableWidgetItem* item = t->item(row, column);
  return item ? item->text() : QString();
}

// Goes over all cells, so that an earlier mark is cleared in the same pass; row -1 matches none
// and just clears. Signals are blocked because setBackground raises itemChanged, which would lead
// through Edited and Show straight back here.
void MarkCell(QTableWidget* t, int row, int column) {
  const QSignalBlocker quiet(t);
  for (int r = 0; r < t->rowCount(); ++r)
    for (int c = 0; c < t->columnCount(); ++c)
      if (QTableWidgetItem* item = t->item(r, c))
        item->setBackground(r == row && c == column ? QBrush(kWrongCell) : QBrush());
}

}  // namespace

// Plain pointers, none of them owning: the widgets belong to their Qt parents, which delete them.
// Build has to fill the struct before anything else uses it.
struct SettingsWindow::Ui {
  QLabel* readerStop;
  QTabWidget* pages;
  std::array<QScrollArea*, kSettingsPageCount + 1> page{};  // the last: this desktop
  QTableWidget* members;
  QTableWidget* aliases;
  QCheckBox* findIt;
  QLineEdit* ownAddress;
  QCheckBox* showMessage;
  // Null for a value that is no Line field; Connect, Show and Load test for that.
  std::array<QLineEdit*, kConfigValueCount> lines{};  // the Line fields
  std::array<QLabel*, kConfigValueCount> messages{};
  QLabel* aliasMessage;
  QPushButton *addMember, *removeMember, *memberUp, *memberDown, *thisHost, *addAlias, *removeAlias;
  QLabel* keyState;
  QPushButton *makeKey, *useKey, *replaceKey;
  QCheckBox *startAtLogin, *desktopNotices;
  QLabel* status;
  QPushButton *save, *close;

  // Each page's column, and the form of its values.
  std::array<QVBoxLayout*, kSettingsPageCount + 1> column{};
  std::array<QFormLayout*, kSettingsPageCount> forms{};
};

SettingsWindow::SettingsWindow(SettingsPlaces places, HostAddresses host)
    : QWidget(nullptr),
      places_(std::move(places)),
      model_(std::move(host)),
      ui_(std::make_unique<Ui>()) {
  // The file in the title: two windows on two files are told apart in the window list.
  setWindowTitle(Shown(places_.configPath) + QStringLiteral(" - Pulsefold Settings"));
  setWindowIcon(QIcon(IconStore::Get().Tray(TrayImage::OK3)));
  // Connects the signals as well, so they are already live when Load fills the widgets; filling_
  // is what keeps that quiet.
  Build();
  // The pages scroll, so it could shrink further; below this the fields are no use.
  setMinimumSize(480, 360);
  Load();
}

SettingsWindow::~SettingsWindow() = default;

// The order counts: BuildPages makes the columns and forms that BuildValue and TableBlock add to,
// and Connect needs all the widgets in place.
void SettingsWindow::Build() {
  Ui& u = *ui_;
  auto* top = new QVBoxLayout(this);
  u.readerStop = MessageLabel(this, QStringLiteral("readerStop"));
  u.readerStop->setAutoFillBackground(true);
  u.readerStop->setMargin(6);
  QPalette pal = u.readerStop->palette();
  pal.setColor(QPalette::Window, QColor(255, 255, 192));
  u.readerStop->setPalette(pal);
  top->addWidget(u.readerStop);
  BuildPages(top);
  // The table of field rules makes the layout: each value on its page, in file order.
  for (const FieldRule& rule : kFieldRules) BuildValue(rule);
  // The Ring page's form already has a parent, because BuildValue put it below the member table.
  // The others are added here, ahead of the alias table, so that this table ends up below the
  // fields of its page.
  for (int p = 0; p < kSettingsPageCount; ++p)
    if (u.forms[p]->parent() == nullptr) u.column[p]->addLayout(u.forms[p]);
  // The aliases have no row in kFieldRules, so their table is put together here by hand.
  const int notices = static_cast<int>(SettingsPage::Notices);
  QWidget* page = u.page[notices]->widget();
  u.aliasMessage = MessageLabel(page, QStringLiteral("problem:aliases"));
  u.addAlias = Button(page, QStringLiteral("addAlias"), QStringLiteral("Add alias"));
  u.removeAlias = Button(page, QStringLiteral("removeAlias"), QStringLiteral("Remove alias"));
  u.aliases =
      TableBlock(notices, QStringLiteral("A&liases: the names shown for addresses"),
                 QStringLiteral("aliases"), {QStringLiteral("Address"), QStringLiteral("Alias")},
                 u.aliasMessage, {u.addAlias, u.removeAlias});
  BuildDesktopPage();

  // Two lines always: a message that comes does not move the buttons.
  u.status = MessageLabel(this, QStringLiteral("status"));
  u.status->show();
  u.status->setFixedHeight(2 * u.status->fontMetrics().lineSpacing() + 2);
  u.status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  top->addWidget(u.status);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  u.save = Button(this, QStringLiteral("save"), QStringLiteral("&Save"));
  u.save->setDefault(true);
  u.close = Button(this, QStringLiteral("close"), QStringLiteral("&Close"));
  buttons->addWidget(u.save);
  buttons->addWidget(u.close);
  top->addLayout(buttons);
  // Comes last, since it connects widgets from all the pages and the two buttons above.
  Connect();
}

// Makes one tab more than SettingsPage has values: indexes 0 to 2 are the pages of the field
// rules, index 3 is this desktop, which gets no form.
void SettingsWindow::BuildPages(QVBoxLayout* top) {
  Ui& u = *ui_;
  u.pages = new QTabWidget(this);
  u.pages->setObjectName(QStringLiteral("pages"));
  top->addWidget(u.pages, 1);
  // Each page scrolls: messages that come never make the window grow.
  for (int p = 0; p <= kSettingsPageCount; ++p) {
    auto* area = new QScrollArea(u.pages);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(area);
    u.column[p] = new QVBoxLayout(inner);
    area->setWidget(inner);
    u.page[p] = area;
    u.pages->addTab(area, p < kSettingsPageCount
                              ? QString::fromLatin1(PageTitle(static_cast<SettingsPage>(p)))
                              : QStringLiteral("This desktop"));
    u.pages->setTabToolTip(
        p, QStringLiteral("Alt+%1; Ctrl+PgDown and Ctrl+PgUp turn the pages").arg(p + 1));
    // Has no parent until it is added to a column; Build uses that to see which forms are still to
    // be placed.
    if (p < kSettingsPageCount) u.forms[p] = new QFormLayout;
    // p = 0 gives Alt+1 and p = 3 gives Alt+4. Going through TurnPage, with the distance from the
    // current page, moves the focus along with the page.
    connect(new QShortcut(QKeySequence(Qt::ALT | (Qt::Key_1 + p)), this), &QShortcut::activated,
            this, [this, p] { TurnPage(p - ui_->pages->currentIndex()); });
  }
  // Wherever the focus is: a table keeps Ctrl+PgDown for itself.
  connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_PageDown), this), &QShortcut::activated,
          this, [this] { TurnPage(1); });
  connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_PageUp), this), &QShortcut::activated, this,
          [this] { TurnPage(-1); });
}

// Wraps around at both ends. Adding n keeps the sum from going negative: back from page 0 of 4 is
// (0 - 1 + 4) % 4 = 3, and the longest jump, from 3 to 0, is (3 - 3 + 4) % 4 = 0.
void SettingsWindow::TurnPage(int by) {
  const int n = ui_->pages->count();
  const int to = (ui_->pages->currentIndex() + by + n) % n;
  ui_->pages->setCurrentIndex(to);
  QWidget* inner = ui_->page[static_cast<std::size_t>(to)]->widget();
  // The focus goes to the first control that Tab could reach and that is enabled and not hidden,
  // so a disabled address field is passed over. If there is none, the focus stays where it was.
  for (QWidget* w : inner->findChildren<QWidget*>())
    if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(inner)) {
      w->setFocus(Qt::TabFocusReason);
      return;
    }
}

// The label's & decides the key: "P&ort:" answers to Alt+O. A letter used twice in the window
// would make the shortcut ambiguous, and Qt would then activate neither.
void SettingsWindow::AddShortcut(const QString& label, int page, QWidget* focus) {
  // A value's shortcut shows its page and takes the focus there.
  auto* s = new QShortcut(QKeySequence::mnemonic(label), this);
  connect(s, &QShortcut::activated, this, [this, page, focus] {
    // The page is turned first, since a control on a hidden page cannot take the focus at once.
    ui_->pages->setCurrentIndex(page);
    focus->setFocus(Qt::ShortcutFocusReason);
  });
  // The drawn label is not tied to its control, so a screen reader gets the name from here.
  focus->setAccessibleName(Plain(label));
}

// Adds to the end of the page's column, so the order of calls is the order on the page: label,
// then the table with its buttons beside it, then the message. The buttons and the message are
// made by the caller, which keeps the pointers.
QTableWidget* SettingsWindow::TableBlock(int page, const QString& label, const QString& name,
                                         const QStringList& headers, QLabel* message,
                                         std::initializer_list<QPushButton*> buttons) {
  QWidget* parent = ui_->page[static_cast<std::size_t>(page)]->widget();
  QVBoxLayout* column = ui_->column[static_cast<std::size_t>(page)];
  column->addWidget(FieldLabel(label, parent));
  QTableWidget* table = Table(parent, name, headers);
  auto* row = new QHBoxLayout;
  column->addLayout(row, 1);
  row->addWidget(table, 1);
  auto* beside = new QVBoxLayout;
  row->addLayout(beside);
  for (QPushButton* b : buttons) beside->addWidget(b);
  // Takes up the spare height, so that the buttons stay together at the top.
  beside->addStretch();
  column->addWidget(message);
  AddShortcut(label, page, table);
  return table;
}

// The Members case returns early, because TableBlock has already placed its label, message and
// shortcut. The other kinds only make their control and share the code after the switch, which
// adds the form row.
void SettingsWindow::BuildValue(const FieldRule& rule) {
  Ui& u = *ui_;
  const int p = static_cast<int>(rule.page);
  QWidget* parent = u.page[p]->widget();
  const QString label = QString::fromUtf8(rule.label);
  const QString name = QString::fromLatin1(ConfigValueName(rule.value));
  QLabel* message = MessageLabel(parent, QStringLiteral("problem:") + name);
  u.messages[Index(rule.value)] = message;
  // field is what goes into the row; focus is the control that gets the tip and the shortcut. They
  // differ for the IP, where the row holds a line and a box.
  QWidget* field = nullptr;
  QWidget* focus = nullptr;
  switch (rule.kind) {
    case FieldKind::Members:
      u.addMember = Button(parent, QStringLiteral("addMember"), QStringLiteral("&Add"));
      u.removeMember = Button(parent, QStringLiteral("removeMember"), QStringLiteral("Remo&ve"));
      u.memberUp = Button(parent, QStringLiteral("memberUp"), QStringLiteral("&Up"));
      u.memberDown = Button(parent, QStringLiteral("memberDown"), QStringLiteral("Do&wn"));
      u.thisHost = Button(parent, QStringLiteral("thisHost"), QStringLiteral("T&his host"));
      u.thisHost->setToolTip(QStringLiteral("Make the selected member this host's address (IP)"));
      u.members = TableBlock(p, label, QStringLiteral("members"),
                             {QStringLiteral("Address"), QStringLiteral("This host")}, message,
                             {u.addMember, u.removeMember, u.memberUp, u.memberDown, u.thisHost});
      // Overrides the stretch that Table gave this column, leaving the width to the addresses.
      u.members->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
      u.column[p]->addLayout(u.forms[p]);  // the further values of the page below the table
      return;
    case FieldKind::OwnAddress: {
      field = new QWidget(parent);
      auto* row = new QHBoxLayout(field);
      row->setContentsMargins(0, 0, 0, 0);
      u.ownAddress = new QLineEdit(field);
      u.ownAddress->setObjectName(name);
      u.findIt = new QCheckBox(QStringLiteral("&Find it"), field);
      u.findIt->setObjectName(QStringLiteral("findIt"));
      u.findIt->setToolTip(
          QStringLiteral("Take the address of this host that is in the member list"));
      row->addWidget(u.ownAddress, 1);
      row->addWidget(u.findIt);
      focus = u.ownAddress;
      break;
    }
    case FieldKind::Line: {
      auto* edit = new QLineEdit(parent);
      edit->setObjectName(name);
      // No placeholder is written as "", not as a null pointer, so the first byte can always be
      // read.
      if (rule.placeholder[0]) edit->setPlaceholderText(QString::fromUtf8(rule.placeholder));
      u.lines[Index(rule.value)] = edit;
      field = focus = edit;
      break;
    }
    case FieldKind::Switch:
      u.showMessage = new QCheckBox(QStringLiteral("Show the pop-up notices"), parent);
      u.showMessage->setObjectName(name);
      field = focus = u.showMessage;
      break;
  }
  focus->setToolTip(QString::fromUtf8(rule.tip));
  // Control and message share one form row, so a message opens right under the control it is
  // about.
  auto* box = new QWidget(parent);
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(field);
  v->addWidget(message);
  u.forms[p]->addRow(FieldLabel(label, parent), box);
  AddShortcut(label, p, focus);
}

// The boxes take their state from the disk here, before Connect wires their signals; set after
// that, they would write the login entry or the preferences just by being filled.
void SettingsWindow::BuildDesktopPage() {
  Ui& u = *ui_;
  QWidget* parent = u.page[kSettingsPageCount]->widget();
  QVBoxLayout* column = u.column[kSettingsPageCount];
  auto* note =
      new QLabel(QStringLiteral("What you change on this page is applied at once; Save is for "
                                "Pulsefold.cfg."),
                 parent);
  note->setWordWrap(true);
  column->addWidget(note);
  auto* keyBox =
      new QGroupBox(QStringLiteral("Ring key (Pulsefold.key beside Pulsefold.cfg)"), parent);
  auto* keyLayout = new QVBoxLayout(keyBox);
  u.keyState = MessageLabel(keyBox, QStringLiteral("keyState"));
  // Shown from the start, unlike the other messages: ShowKeyState only changes the text and never
  // the visibility.
  u.keyState->show();
  keyLayout->addWidget(u.keyState);
  auto* keyButtons = new QHBoxLayout;
  u.makeKey = Button(keyBox, QStringLiteral("makeKey"), QStringLiteral("Make a &key"));
  u.useKey = Button(keyBox, QStringLiteral("useKey"), QStringLiteral("Use a ke&y file..."));
  u.replaceKey = Button(keyBox, QStringLiteral("replaceKey"), QStringLiteral("Replace the key..."));
  u.replaceKey->setToolTip(
      QStringLiteral("A new key with no outage, in three steps, each on every member"));
  for (QPushButton* b : {u.makeKey, u.useKey, u.replaceKey}) keyButtons->addWidget(b);
  keyButtons->addStretch();
  keyLayout->addLayout(keyButtons);
  column->addWidget(keyBox);
  u.startAtLogin = new QCheckBox(QStringLiteral("Start &Pulsefold at login"), parent);
  u.startAtLogin->setObjectName(QStringLiteral("startAtLogin"));
  // Without a path for the entry the box cannot be used at all.
  u.startAtLogin->setEnabled(!places_.loginEntryPath.empty());
  u.startAtLogin->setChecked(HasLoginEntry(places_.loginEntryPath));
  u.desktopNotices =
      new QCheckBox(QStringLiteral("Notices through the &desktop's notification service"), parent);
  u.desktopNotices->setObjectName(QStringLiteral("desktopNotices"));
  u.desktopNotices->setToolTip(
      QStringLiteral("Instead of the sliding pop-up; Pulsefold reads this when it starts"));
  u.desktopNotices->setEnabled(!places_.prefsPath.empty());
  u.desktopNotices->setChecked(ReadDesktopPrefs(places_.prefsPath).desktopNotices);
  column->addWidget(u.startAtLogin);
  column->addWidget(u.desktopNotices);
  column->addStretch();
}

// Adds a row and opens the editor in editColumn. The cells go in with signals blocked, so no check
// runs on a half-made row; the single Edited call at the end makes up for it. Cells that the
// caller did not supply start empty.
void SettingsWindow::AddRow(QTableWidget* t, const QStringList& cells, int editColumn) {
  const int r = t->rowCount();
  {
    const QSignalBlocker quiet(t);
    t->insertRow(r);
    for (int c = 0; c < t->columnCount(); ++c) {
      auto* item = new QTableWidgetItem(c < cells.size() ? cells[c] : QString());
      // Enabled but neither selectable nor editable: Show alone writes this column.
      if (t == ui_->members && c == 1) item->setFlags(Qt::ItemIsEnabled);  // the mark
      t->setItem(r, c, item);
    }
  }
  t->setFocus();
  t->setCurrentCell(r, editColumn);
  t->scrollToItem(t->item(r, editColumn));  // the new row's editor in sight
  t->editItem(t->item(r, editColumn));
  Edited();
}

// Swaps the two address texts and leaves the marks alone. Each setText raises itemChanged, so the
// draft is read back twice: moving A down in A, B gives B, B for a moment and then B, A, and the
// second check clears the passing warning about a double. Show then sets the marks anew.
void SettingsWindow::MoveMember(int by) {
  QTableWidget* t = ui_->members;
  const int r = t->currentRow();
  const int to = r + by;
  // currentRow is -1 when no row is chosen; the first row does not move up, nor the last one down.
  if (r < 0 || to < 0 || to >= t->rowCount()) return;
  const QString a = CellText(t, r, 0), b = CellText(t, to, 0);
  t->item(r, 0)->setText(b);
  t->item(to, 0)->setText(a);
  // The cursor goes along with the address, so pressing the button again moves the same one
  // further.
  t->setCurrentCell(to, 0);
}

// textChanged and toggled also fire when code sets a widget. During Load the handlers therefore
// write back the value the draft already holds, and Edited returns at once.
void SettingsWindow::Connect() {
  Ui& u = *ui_;
  for (QLineEdit* e : u.lines)
    if (e)
      connect(e, &QLineEdit::textChanged, this, [this, e] {
        for (std::size_t i = 0; i < kConfigValueCount; ++i)
          if (ui_->lines[i] == e) draft_.lines[i] = e->text();
        Edited();
      });
  connect(u.ownAddress, &QLineEdit::textChanged, this, [this](const QString& text) {
    draft_.ownAddress = text;
    Edited();
  });
  connect(u.findIt, &QCheckBox::toggled, this, [this](bool on) {
    draft_.findIt = on;
    // The typed address stays in the draft while the box is ticked, though ToFile does not use it,
    // and is there again when the tick goes.
    ui_->ownAddress->setEnabled(!on);
    Edited();
  });
  connect(u.showMessage, &QCheckBox::toggled, this, [this](bool on) {
    // Needed here in particular: the file's line may be neither Y nor N, and a box that flips
    // during Load would replace it in the draft with one of the two.
    if (filling_) return;
    draft_.showMessage = on ? "Y" : "N";
    Edited();
  });
  connect(u.members, &QTableWidget::itemChanged, this, [this] { Edited(); });
  connect(u.aliases, &QTableWidget::itemChanged, this, [this] { Edited(); });
  connect(u.addMember, &QPushButton::clicked, this, [this] { AddRow(ui_->members, {{}}, 0); });
  connect(u.addAlias, &QPushButton::clicked, this, [this] {
    // The selected member is the likely address.
    const int r = ui_->members->currentRow();
    const QString address = r >= 0 ? CellText(ui_->members, r, 0) : QString();
    // With the address already filled in, editing starts in the alias cell.
    AddRow(ui_->aliases, {address, QString()}, address.isEmpty() ? 0 : 1);
  });
  for (QTableWidget* t : {u.members, u.aliases})
    connect(t == u.members ? u.removeMember : u.removeAlias, &QPushButton::clicked, this,
            [this, t] {
              if (t->currentRow() >= 0) t->removeRow(t->currentRow());
              // removeRow raises no itemChanged, so the draft has to be refreshed by hand.
              Edited();
            });
  connect(u.memberUp, &QPushButton::clicked, this, [this] { MoveMember(-1); });
  connect(u.memberDown, &QPushButton::clicked, this, [this] { MoveMember(1); });
  connect(u.thisHost, &QPushButton::clicked, this, [this] {
    const int r = ui_->members->currentRow();
    if (r < 0) return;
    // The tick has to go, or the address set next would not be the one saved.
    ui_->findIt->setChecked(false);
    ui_->ownAddress->setText(CellText(ui_->members, r, 0).trimmed());
  });
  connect(u.makeKey, &QPushButton::clicked, this, [this] { OnMakeKey(); });
  connect(u.useKey, &QPushButton::clicked, this, [this] { OnUseKey(); });
  connect(u.replaceKey, &QPushButton::clicked, this, [this] { OnReplaceKey(); });
  connect(u.startAtLogin, &QCheckBox::toggled, this, [this](bool on) { OnStartAtLogin(on); });
  connect(u.desktopNotices, &QCheckBox::toggled, this, [this](bool on) { OnDesktopNotices(on); });
  connect(u.save, &QPushButton::clicked, this, [this] { Save(); });
  connect(u.close, &QPushButton::clicked, this, [this] { close(); });
}

// The common end of each change to a Pulsefold.cfg field. The handlers of lines and boxes put
// their value into draft_ first; the tables are collected here.
void SettingsWindow::Edited() {
  // Load walks through draft_.members and draft_.aliases while it fills the tables. Clearing them
  // below in the middle of that would break its loops, not just lose rows.
  if (filling_) return;
  // The tables are read back whole: rows move, come and go.
  draft_.members.clear();
  for (int r = 0; r < ui_->members->rowCount(); ++r) draft_.members << CellText(ui_->members, r, 0);
  draft_.aliases.clear();
  for (int r = 0; r < ui_->aliases->rowCount(); ++r)
    draft_.aliases.emplace_back(CellText(ui_->aliases, r, 0), CellText(ui_->aliases, r, 1));
  // Set on any edit, even one that brings the old text back, so closing asks in that case too.
  modified_ = true;
  Check();
}

// Judges draft_ and not the widgets, so the draft must be up to date before the call.
void SettingsWindow::Check() {
  verdicts_ = model_.Check(draft_);
  Show();
}

// Paints verdicts_ onto the window and changes neither the draft nor the verdicts. It ends by
// rewriting the status line, so a caller with something of its own to say must say it afterwards.
void SettingsWindow::Show() {
  Ui& u = *ui_;
  std::array<bool, kSettingsPageCount> pageWrong{};
  QStringList needed;
  for (const FieldRule& rule : kFieldRules) {
    const Verdict& v = verdicts_.of(rule.value);
    QLabel* message = u.messages[Index(rule.value)];
    // A needed field has an error text as well, but an empty field is not marked red.
    const bool wrong = !v.error.isEmpty() && !v.needed;
    if (v.needed) {
      // Asked for, quietly: nothing was typed wrong.
      ShowMessageIn(message, QStringLiteral("Needed: ") + QString::fromUtf8(rule.tip), kNeededText);
      needed << QString::fromLatin1(ConfigValueName(rule.value));
    } else if (wrong) {
      ShowMessageIn(message, v.error, kErrorText);
    } else {
      // With no warning the text is empty, which hides the message of an earlier check.
      ShowMessageIn(message, v.warning, kWarningText);
    }
    if (wrong) pageWrong[static_cast<std::size_t>(rule.page)] = true;
    if (QLineEdit* e = u.lines[Index(rule.value)]) MarkField(e, wrong);
  }
  // The address field is not among the lines, so the loop above passes it by.
  MarkField(u.ownAddress, !verdicts_.of(V::IP).error.isEmpty() && !verdicts_.of(V::IP).needed);
  const Verdict& members = verdicts_.of(V::Serverlist);
  MarkCell(u.members, members.row, 0);
  ShowMessageIn(u.aliasMessage, verdicts_.aliases.error, kErrorText);
  MarkCell(u.aliases, verdicts_.aliases.row, verdicts_.aliases.column);
  if (!verdicts_.aliases.error.isEmpty())
    pageWrong[static_cast<std::size_t>(SettingsPage::Notices)] = true;
  // Covers the pages of the field rules only; This desktop has no verdicts and never gets the (!).
  for (int p = 0; p < kSettingsPageCount; ++p) {
    const QString title = QString::fromLatin1(PageTitle(static_cast<SettingsPage>(p)));
    u.pages->setTabText(
        p, pageWrong[static_cast<std::size_t>(p)] ? title + QStringLiteral(" (!)") : title);
    u.pages->tabBar()->setTabTextColor(p, pageWrong[static_cast<std::size_t>(p)]
                                              ? kErrorText
                                              : palette().color(QPalette::WindowText));
  }

  // This host's mark beside its member.
  const std::string own = model_.OwnHost(draft_);
  {
    // Setting a mark raises itemChanged, which would call Edited and come back here without end.
    const QSignalBlocker quiet(u.members);
    for (int r = 0; r < u.members->rowCount(); ++r) {
      QTableWidgetItem* mark = u.members->item(r, 1);
      if (!mark) continue;
      // Trimmed like the address that gets written. A cell beyond 8-bit text converts to nothing
      // and so equals no address; an address listed twice is marked in both rows.
      const bool is = !own.empty() && ToFileText(CellText(u.members, r, 0).trimmed()) == own;
      mark->setText(
          is ? (draft_.findIt ? QStringLiteral("this host (found)") : QStringLiteral("this host"))
             : QString());
      QFont f = mark->font();
      f.setBold(is);
      mark->setFont(f);
    }
  }

  // With a bad Port and an empty Net Name that the file needs, blocking() is 2 and needed() is 1,
  // so one value is wrong and the status line names the other as still to be filled in.
  const int wrong = verdicts_.blocking() - verdicts_.needed();
  // Both kinds keep Save off; warnings do not.
  u.save->setEnabled(verdicts_.blocking() == 0);
  const QString fillIn = needed.isEmpty() ? QString()
                                          : QStringLiteral("To save, fill in: ") +
                                                needed.join(QStringLiteral(", ")) + u'.';
  if (wrong == 0)
    Say(fillIn);
  else
    Say((wrong == 1 ? QStringLiteral("One value cannot be written as it stands: see the message "
                                     "under it (its page is marked).")
                    : QStringLiteral("%1 values cannot be written as they stand: see the "
                                     "messages under them (their pages are marked).")
                          .arg(wrong)) +
            (fillIn.isEmpty() ? QString() : u' ' + fillIn),
        true);
}

void SettingsWindow::Say(const QString& text, bool bad) {
  ShowMessageIn(ui_->status, text, bad ? kErrorText : palette().color(QPalette::WindowText));
  // The status line has a fixed height, so a longer text can be read in full here.
  ui_->status->setToolTip(text);
  ui_->status->show();  // empty, it keeps its two lines
}

// Fills the window from the file and drops whatever was typed. It runs at the start and again
// after each save, which is why the tables are emptied first.
void SettingsWindow::Load() {
  filling_ = true;
  OpenedFile opened = model_.Open(places_.configPath, Shown(places_.configPath));
  draft_ = std::move(opened.draft);
  Ui& u = *ui_;
  u.members->setRowCount(0);
  u.aliases->setRowCount(0);
  for (const QString& address : draft_.members) {
    const int r = u.members->rowCount();
    u.members->insertRow(r);
    u.members->setItem(r, 0, new QTableWidgetItem(address));
    auto* mark = new QTableWidgetItem;
    // The same flags as AddRow gives the mark, so loaded and added rows behave alike.
    mark->setFlags(Qt::ItemIsEnabled);
    u.members->setItem(r, 1, mark);
  }
  for (const auto& [address, alias] : draft_.aliases) {
    const int r = u.aliases->rowCount();
    u.aliases->insertRow(r);
    u.aliases->setItem(r, 0, new QTableWidgetItem(address));
    u.aliases->setItem(r, 1, new QTableWidgetItem(alias));
  }
  u.findIt->setChecked(draft_.findIt);
  u.ownAddress->setText(draft_.ownAddress);
  u.ownAddress->setEnabled(!draft_.findIt);
  for (std::size_t i = 0; i < kConfigValueCount; ++i)
    if (QLineEdit* e = u.lines[i]) e->setText(draft_.lines[i]);
  // Any line other than exactly "Y" shows as unticked, while the draft keeps the line itself.
  u.showMessage->setChecked(draft_.showMessage == "Y");
  filling_ = false;
  modified_ = false;
  u.readerStop->setText(opened.banner);
  u.readerStop->setVisible(!opened.banner.isEmpty());
  // Called directly rather than through Edited, which would set modified_ for a window that nobody
  // has touched.
  Check();
  ShowKeyState();
}

// For display only; reading and writing go on using the full path.
QString SettingsWindow::Shown(const std::string& path) const {
  return QString::fromStdString(
      HomeShortened(path, places_.home.empty() ? nullptr : places_.home.c_str()));
}

// Also true when the folder is already there. Making or taking a key needs it as well as saving
// does, since the key file lies beside Pulsefold.cfg and may be the first file in it.
bool SettingsWindow::EnsureFolder() {
  const QString dir = QFileInfo(QString::fromStdString(places_.configPath)).absolutePath();
  if (QDir().mkpath(dir)) return true;
  Say(QStringLiteral("Cannot make the folder ") + Shown(dir.toStdString()), true);
  return false;
}

// True only once the file is written. closeEvent relies on false to keep the window open with its
// changes.
bool SettingsWindow::Save() {
  Check();
  // Reads the state that Check has just set on the button, so a save asked for by Enter or on
  // closing meets the same bar as a click.
  if (!ui_->save->isEnabled()) return false;
  if (!EnsureFolder()) return false;
  if (const QString why = model_.Save(draft_, places_.configPath, Shown(places_.configPath));
      !why.isEmpty()) {
    // modified_ stays set after a failure, so closing still asks about the changes.
    Say(why, true);
    return false;
  }
  // Shows what the file now holds and clears modified_. It also rewrites the status line, so the
  // message below has to come after it.
  Load();
  Say(
      QStringLiteral("Saved. A Pulsefold running on this file takes it at once, without leaving "
                     "the ring; its System Log says so when it cannot."));
  return true;
}

// Two keys are reported here as a replacement under way; any other count is left to KeyFileState.
// Advice stands below the state until the next call without any, such as the one in Load after a
// save.
void SettingsWindow::ShowKeyState(const QString& advice) {
  const std::string key = auth::KeyFileBeside(places_.configPath);
  const QString state =
      CountKeys(key).keys == 2
          ? QStringLiteral(
                "Two ring keys are in place, a key being replaced: the first seals "
                "what this host sends, each opens what it receives.")
          : Text(KeyFileState(key));
  ui_->keyState->setText(advice.isEmpty() ? state : state + QStringLiteral("\n\n") + advice);
}

// Nothing but the key file records how far a replacement has come, so it can go on after the
// window was closed. One key K means step 1, which leaves K and a new N. Two keys do not tell
// whether K, N or already N, K is in place, so the user picks step 2 or step 3.
void SettingsWindow::OnReplaceKey() {
  const std::string key = auth::KeyFileBeside(places_.configPath);
  const KeyCount count = CountKeys(key);
  KeyStep step = KeyStep::AddNew;
  // No keys can mean a missing file or one that cannot be read; the two get different messages.
  if (count.keys == 0) {
    Say(QFileInfo::exists(QString::fromStdString(key))
            ? QStringLiteral("No key replaced: ") + Text(count.error)
            : QStringLiteral("There is no ring key to replace: make one first."),
        true);
    return;
  }
  if (count.keys == 1) {
    if (!Confirm(this, QStringLiteral("Replace the ring key with no outage? It takes three "
                                      "steps, each on every member before the next. Step 1 "
                                      "adds a new key beside the old one, which still seals.")))
      return;
  } else {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Pulsefold Settings"),
                    QStringLiteral("Pulsefold.key holds two keys: the first seals, each opens. "
                                   "Take the next step once every member has this file."),
                    QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    QAbstractButton* seal =
        box.addButton(QStringLiteral("Step 2: seal with the second key"), QMessageBox::AcceptRole);
    QAbstractButton* drop =
        box.addButton(QStringLiteral("Step 3: keep only the first key"), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    // Enter and Esc both cancel, so neither key can drop a ring key by accident.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == seal)
      step = KeyStep::SealWithNew;
    else if (box.clickedButton() == drop)
      step = KeyStep::DropOld;
    else
      return;
  }
  // Reached only with a step confirmed or picked; each way out above leaves the key file alone.
  if (const auto why = TakeKeyStep(key, step)) {
    Say(QStringLiteral("Key not replaced: ") + Text(*why), true);
    return;
  }
  ShowKeyState(Text(KeyStepAdvice(step, Shown(key).toStdString())));
  // The numbers of KeyStep, 1 to 3, are the step numbers the user sees, so they must not be
  // renumbered.
  Say(QStringLiteral("Step %1 of 3 of the key's replacement is done here: see This desktop.")
          .arg(static_cast<int>(step)));
}

// Puts a new key in place in one go. With no key file yet it asks nothing; with one there it asks
// first, because the members still holding the old key drop out of the ring.
void SettingsWindow::OnMakeKey() {
  const std::string key = auth::KeyFileBeside(places_.configPath);
  if (QFileInfo::exists(QString::fromStdString(key)) &&
      !Confirm(this, QStringLiteral("Replace the ring key at once? Every member then needs the "
                                    "new one: until it has it, it is out of the ring. (\"Replace "
                                    "the key...\" does it with no outage.)")))
    return;
  if (!EnsureFolder()) return;
  if (const auto why = MakeKeyFile(key)) {
    Say(QStringLiteral("No key made: ") + Text(*why), true);
    return;
  }
  ShowKeyState();
  Say(QStringLiteral("A new ring key is in ") + Shown(key) +
      QStringLiteral(": copy that file beside Pulsefold.cfg on every member (only its owner "
                     "may read it there)."));
}

void SettingsWindow::OnUseKey() {
  const QString from =
      QFileDialog::getOpenFileName(this, QStringLiteral("Use a key file"), QDir::homePath());
  // Empty when the dialog was cancelled.
  if (from.isEmpty()) return;
  const std::string key = auth::KeyFileBeside(places_.configPath);
  // Picking the file that is already in place asks nothing, even when it was reached through a
  // link: canonicalFilePath resolves both names to the same path.
  if (QFileInfo::exists(QString::fromStdString(key)) &&
      QFileInfo(from).canonicalFilePath() !=
          QFileInfo(QString::fromStdString(key)).canonicalFilePath() &&
      !Confirm(this, QStringLiteral("Replace the ring key with the one in ") + from + u'?'))
    return;
  if (!EnsureFolder()) return;
  if (const auto why = CopyKeyFile(from.toStdString(), key)) {
    Say(QStringLiteral("Key not taken: ") + Text(*why), true);
    return;
  }
  ShowKeyState();
  Say(QStringLiteral("The ring key is now in ") + Shown(key) + u'.');
}

// Runs after the box has changed, so a failure has to turn it back. Signals are blocked for that,
// or the change back would call this again with the opposite value and replace the error in the
// status line.
void SettingsWindow::OnStartAtLogin(bool on) {
  const auto why = on ? WriteLoginEntry(places_.loginEntryPath, places_.loginArguments)
                      : RemoveLoginEntry(places_.loginEntryPath);
  if (why) {
    const QSignalBlocker quiet(ui_->startAtLogin);
    ui_->startAtLogin->setChecked(!on);
    Say(Text(*why), true);
    return;
  }
  Say(on ? QStringLiteral("Pulsefold starts at your next login (") + Shown(places_.loginEntryPath) +
               u')'
         : QStringLiteral("Pulsefold no longer starts at login."));
}

void SettingsWindow::OnDesktopNotices(bool on) {
  // Read afresh before the one field is changed, so that the rest of the preferences goes back as
  // it was read.
  DesktopPrefs prefs = ReadDesktopPrefs(places_.prefsPath);
  prefs.desktopNotices = on;
  if (!WriteDesktopPrefs(places_.prefsPath, prefs)) {
    // Blocked for the same reason as in OnStartAtLogin: turning the box back must not start
    // another write.
    const QSignalBlocker quiet(ui_->desktopNotices);
    ui_->desktopNotices->setChecked(!on);
    Say(QStringLiteral("Cannot write ") + Shown(places_.prefsPath), true);
    return;
  }
  Say(QStringLiteral("Pulsefold takes this when it next starts."));
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
  // What the focused control leaves: a table's editor takes its own Enter and Esc.
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
        // Without this case, Enter on Remove or Close would save instead.
        button->click();  // Enter on a button presses that one
      } else if (ui_->save->isEnabled()) {
        Save();
      }
      return;
    case Qt::Key_Escape:
      // Leads to closeEvent, so Esc cannot lose changes without a question.
      close();  // asks about unsaved changes, as Close does
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (sized_) return;
  sized_ = true;
  // Once, at the first showing: then it keeps its size whatever messages come.
  QSize want = QSize(720, 500).expandedTo(minimumSizeHint());
  if (const QScreen* s = screen()) want = want.boundedTo(s->availableGeometry().size());
  resize(want);
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
  if (modified_) {
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Pulsefold Settings"),
        QStringLiteral("Save the changes to Pulsefold.cfg?"),
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    // Save runs only when it was the answer. If it fails, the window stays open like after Cancel,
    // with the reason in the status line; Discard goes on to the accept below.
    if (answer == QMessageBox::Cancel || (answer == QMessageBox::Save && !Save())) {
      event->ignore();
      return;
    }
  }
  event->accept();
}

}  // namespace pulsefold
