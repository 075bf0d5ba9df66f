#include "settings/settings_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "auth/key.h"
#include "net/local_ip.h"
#include "ring/ipv4.h"
#include "ring/ring_list.h"
#include "settings/desktop_prefs.h"
#include "settings/key_files.h"
#include "settings/login_entry.h"
#include "settings/save_file.h"
#include "ui/icon_store.h"
#include "ui/ui_style.h"

namespace pulsefold {

namespace {

using V = ConfigValue;

constexpr std::size_t Index(V v) { return static_cast<std::size_t>(v); }

// What a new file starts with; the members start with this host.
const char* const kSuggested[kConfigValueCount] = {"",  " ",    "47111", "1000", "1000",
                                                   "Y", "3000", "",      "3"};

const QColor kErrorText(176, 0, 0);
const QColor kWarningText(128, 80, 0);

QString Notice(V value) { return FromWire(ConfigErrorText(ConfigValueName(value))); }

QString Text(const std::string& s) { return FromWire(s); }

QLabel* MessageLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->hide();
  return l;
}

void ShowMessageIn(QLabel* label, const QString& error, const QString& warning) {
  const QString& text = error.isEmpty() ? warning : error;
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, error.isEmpty() ? kWarningText : kErrorText);
  label->setPalette(pal);
  label->setText(text);
  label->setVisible(!text.isEmpty());
}

void MarkField(QWidget* field, bool bad) {
  field->setStyleSheet(bad ? QStringLiteral("background-color: #ffe0e0;") : QString());
}

QTableWidget* Table(QWidget* parent, const QStringList& headers) {
  auto* t = new QTableWidget(0, static_cast<int>(headers.size()), parent);
  t->setHorizontalHeaderLabels(headers);
  t->verticalHeader()->hide();
  t->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  t->setMinimumWidth(300);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  // Not AnyKeyPressed: the view would take the labels' Alt shortcuts as typing.
  t->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                     QAbstractItemView::SelectedClicked);
  t->setMinimumHeight(110);
  return t;
}

// A yes-or-no question, its text plain (it may hold a file name).
bool Confirm(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("Pulsefold Settings"), text,
                  QMessageBox::Yes | QMessageBox::No, parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

QString CellText(const QTableWidget* t, int row, int column) {
  const QTableWidgetItem* item = t->item(row, column);
  return item ? item->text() : QString();
}

}  // namespace

std::optional<std::string> ToFileText(const QString& text) {
  std::string out;
  out.reserve(static_cast<std::size_t>(text.size()));
  for (const QChar c : text) {
    if (c.unicode() > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(c.unicode()));
  }
  return out;
}

SettingsWindow::SettingsWindow(SettingsPlaces places, HostAddresses host)
    : QWidget(nullptr), places_(std::move(places)), host_(std::move(host)) {
  setWindowTitle(QStringLiteral("Pulsefold Settings"));
  setWindowIcon(QIcon(IconStore::Get().Tray(TrayImage::OK3)));

  auto* top = new QVBoxLayout(this);
  readerStop = MessageLabel(this);
  readerStop->setAutoFillBackground(true);
  readerStop->setMargin(6);
  {
    QPalette pal = readerStop->palette();
    pal.setColor(QPalette::Window, QColor(255, 255, 192));
    readerStop->setPalette(pal);
  }
  top->addWidget(readerStop);
  configFile = new QLabel(this);
  configFile->setTextFormat(Qt::PlainText);
  configFile->setText(QStringLiteral("Pulsefold.cfg: ") + Shown(places_.configPath));
  top->addWidget(configFile);

  auto* ring = new QGroupBox(QStringLiteral("The ring (the same on every member)"), this);
  auto* grid = new QGridLayout(ring);
  top->addWidget(ring);

  // Left: the members and the aliases.
  auto* left = new QVBoxLayout;
  grid->addLayout(left, 0, 0);
  auto* membersLabel = new QLabel(QStringLiteral("&Members (Serverlist), in ring order:"), ring);
  left->addWidget(membersLabel);
  auto* membersRow = new QHBoxLayout;
  left->addLayout(membersRow);
  members = Table(ring, {QStringLiteral("Address"), QStringLiteral("This host")});
  members->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  membersLabel->setBuddy(members);
  membersRow->addWidget(members, 1);
  auto* memberButtons = new QVBoxLayout;
  membersRow->addLayout(memberButtons);
  addMember = new QPushButton(QStringLiteral("&Add"), ring);
  removeMember = new QPushButton(QStringLiteral("Remo&ve"), ring);
  memberUp = new QPushButton(QStringLiteral("&Up"), ring);
  memberDown = new QPushButton(QStringLiteral("Do&wn"), ring);
  thisHost = new QPushButton(QStringLiteral("T&his host"), ring);
  thisHost->setToolTip(QStringLiteral("Make the selected member this host's address (IP)"));
  for (QPushButton* b : {addMember, removeMember, memberUp, memberDown, thisHost})
    memberButtons->addWidget(b);
  memberButtons->addStretch();
  problems[Index(V::Serverlist)] = MessageLabel(ring);
  left->addWidget(problems[Index(V::Serverlist)]);

  auto* aliasesLabel = new QLabel(QStringLiteral("A&liases: the names shown for addresses"), ring);
  left->addWidget(aliasesLabel);
  auto* aliasRow = new QHBoxLayout;
  left->addLayout(aliasRow);
  aliases = Table(ring, {QStringLiteral("Address"), QStringLiteral("Alias")});
  aliasesLabel->setBuddy(aliases);
  aliasRow->addWidget(aliases, 1);
  auto* aliasButtons = new QVBoxLayout;
  aliasRow->addLayout(aliasButtons);
  addAlias = new QPushButton(QStringLiteral("Add alias"), ring);
  removeAlias = new QPushButton(QStringLiteral("Remove alias"), ring);
  aliasButtons->addWidget(addAlias);
  aliasButtons->addWidget(removeAlias);
  aliasButtons->addStretch();
  aliasProblem = MessageLabel(ring);
  left->addWidget(aliasProblem);

  // Right: one field for each further value.
  auto* form = new QFormLayout;
  grid->addLayout(form, 0, 1);
  // `field`, or the box it stands in, and the message under it; the label's shortcut goes to
  // `focus`.
  auto row = [&](const QString& label, QWidget* field, QWidget* focus, V value,
                 const QString& tip) {
    auto* box = new QWidget(ring);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->addWidget(field);
    problems[Index(value)] = MessageLabel(box);
    problems[Index(value)]->setMaximumWidth(320);
    v->addWidget(problems[Index(value)]);
    focus->setToolTip(tip);
    auto* l = new QLabel(label, ring);
    l->setBuddy(focus);
    form->addRow(l, box);
  };
  auto* ipBox = new QWidget(ring);
  auto* ipRow = new QHBoxLayout(ipBox);
  ipRow->setContentsMargins(0, 0, 0, 0);
  ownAddress = new QLineEdit(ipBox);
  findIt = new QCheckBox(QStringLiteral("&Find it"), ipBox);
  findIt->setToolTip(QStringLiteral("Take the address of this host that is in the member list"));
  ipRow->addWidget(ownAddress, 1);
  ipRow->addWidget(findIt);
  row(QStringLiteral("&IP (this host):"), ipBox, ownAddress, V::IP,
      QStringLiteral("This host's address as the member list writes it"));
  port = new QLineEdit(ring);
  row(QStringLiteral("P&ort:"), port, port, V::Port, QStringLiteral("The ring's UDP port"));
  heartbeat = new QLineEdit(ring);
  row(QStringLiteral("Heart&beat Intervall (ms):"), heartbeat, heartbeat, V::HeartbeatIntervall,
      QStringLiteral("How long the master keeps the token"));
  receiveTimeout = new QLineEdit(ring);
  row(QStringLiteral("R&eceive Timeout (ms):"), receiveTimeout, receiveTimeout, V::ReceiveTimeout,
      QStringLiteral("How long to wait for \"OK\" per attempt; five times it of silence "
                     "restarts the ring"));
  showMessage = new QCheckBox(QStringLiteral("Show the pop-up notices"), ring);
  row(QStringLiteral("Show Messa&ge:"), showMessage, showMessage, V::ShowMessage,
      QStringLiteral("Y in the file: notices when a host goes offline or comes back"));
  messageTime = new QLineEdit(ring);
  row(QStringLiteral("Message &Time (ms):"), messageTime, messageTime, V::MessageTime,
      QStringLiteral("How long a notice stays up"));
  netName = new QLineEdit(ring);
  netName->setPlaceholderText(QStringLiteral("the ring's name, e.g. Office"));
  row(QStringLiteral("&Net Name:"), netName, netName, V::NetName,
      QStringLiteral("The ring's name in the notices and the tray tip"));
  retry = new QLineEdit(ring);
  row(QStringLiteral("&Retry:"), retry, retry, V::Retry,
      QStringLiteral("Attempts per hand-over before a member is bypassed"));
  grid->setColumnStretch(0, 1);

  auto* lower = new QHBoxLayout;
  top->addLayout(lower);
  auto* keyBox =
      new QGroupBox(QStringLiteral("Ring key (Pulsefold.key beside Pulsefold.cfg)"), this);
  auto* keyLayout = new QVBoxLayout(keyBox);
  keyState = MessageLabel(keyBox);
  keyState->show();
  keyLayout->addWidget(keyState);
  auto* keyButtons = new QHBoxLayout;
  makeKey = new QPushButton(QStringLiteral("Make a &key"), keyBox);
  useKey = new QPushButton(QStringLiteral("Use a ke&y file..."), keyBox);
  keyButtons->addWidget(makeKey);
  keyButtons->addWidget(useKey);
  keyButtons->addStretch();
  keyLayout->addLayout(keyButtons);
  lower->addWidget(keyBox, 1);

  auto* deskBox = new QGroupBox(QStringLiteral("On this desktop"), this);
  auto* deskLayout = new QVBoxLayout(deskBox);
  startAtLogin = new QCheckBox(QStringLiteral("Start &Pulsefold at login"), deskBox);
  desktopNotices =
      new QCheckBox(QStringLiteral("Notices through the &desktop's notification service"), deskBox);
  desktopNotices->setToolTip(
      QStringLiteral("Instead of the sliding pop-up; Pulsefold reads this when it starts"));
  deskLayout->addWidget(startAtLogin);
  deskLayout->addWidget(desktopNotices);
  deskLayout->addStretch();
  lower->addWidget(deskBox, 1);

  status = MessageLabel(this);
  top->addWidget(status);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  save = new QPushButton(QStringLiteral("&Save"), this);
  save->setDefault(true);
  closeButton = new QPushButton(QStringLiteral("&Close"), this);
  buttons->addWidget(save);
  buttons->addWidget(closeButton);
  top->addLayout(buttons);

  startAtLogin->setEnabled(!places_.loginEntryPath.empty());
  startAtLogin->setChecked(HasLoginEntry(places_.loginEntryPath));
  desktopNotices->setEnabled(!places_.prefsPath.empty());
  desktopNotices->setChecked(ReadDesktopPrefs(places_.prefsPath).desktopNotices);

  for (QLineEdit* e : {ownAddress, port, heartbeat, receiveTimeout, messageTime, netName, retry})
    connect(e, &QLineEdit::textChanged, this, [this] { Edited(); });
  connect(findIt, &QCheckBox::toggled, this, [this](bool on) {
    ownAddress->setEnabled(!on);
    Edited();
  });
  connect(showMessage, &QCheckBox::toggled, this, [this](bool on) {
    if (filling_) return;
    showMessageText_ = on ? "Y" : "N";
    Edited();
  });
  connect(members, &QTableWidget::itemChanged, this, [this] { Edited(); });
  connect(aliases, &QTableWidget::itemChanged, this, [this] { Edited(); });
  connect(addMember, &QPushButton::clicked, this, [this] { AddMemberRow(QString()); });
  connect(removeMember, &QPushButton::clicked, this, [this] {
    if (members->currentRow() >= 0) members->removeRow(members->currentRow());
    Edited();
  });
  connect(memberUp, &QPushButton::clicked, this, [this] { MoveMember(-1); });
  connect(memberDown, &QPushButton::clicked, this, [this] { MoveMember(1); });
  connect(thisHost, &QPushButton::clicked, this, [this] {
    const int r = members->currentRow();
    if (r < 0) return;
    findIt->setChecked(false);
    ownAddress->setText(CellText(members, r, 0).trimmed());
  });
  connect(addAlias, &QPushButton::clicked, this, [this] {
    // The selected member is the likely address.
    const int r = members->currentRow();
    AddAliasRow(r >= 0 ? CellText(members, r, 0) : QString(), QString());
  });
  connect(removeAlias, &QPushButton::clicked, this, [this] {
    if (aliases->currentRow() >= 0) aliases->removeRow(aliases->currentRow());
    Edited();
  });
  connect(makeKey, &QPushButton::clicked, this, [this] { OnMakeKey(); });
  connect(useKey, &QPushButton::clicked, this, [this] { OnUseKey(); });
  connect(startAtLogin, &QCheckBox::toggled, this, [this](bool on) { OnStartAtLogin(on); });
  connect(desktopNotices, &QCheckBox::toggled, this, [this](bool on) { OnDesktopNotices(on); });
  connect(save, &QPushButton::clicked, this, [this] { Save(); });
  connect(closeButton, &QPushButton::clicked, this, [this] { close(); });

  Load();
}

void SettingsWindow::AddMemberRow(const QString& address) {
  const int r = members->rowCount();
  members->insertRow(r);
  members->setItem(r, 0, new QTableWidgetItem(address));
  auto* mark = new QTableWidgetItem;
  mark->setFlags(Qt::ItemIsEnabled);
  members->setItem(r, 1, mark);
  members->setCurrentCell(r, 0);
  if (!filling_) {
    members->setFocus();
    members->editItem(members->item(r, 0));
    Edited();
  }
}

void SettingsWindow::AddAliasRow(const QString& address, const QString& alias) {
  const int r = aliases->rowCount();
  aliases->insertRow(r);
  aliases->setItem(r, 0, new QTableWidgetItem(address));
  aliases->setItem(r, 1, new QTableWidgetItem(alias));
  if (!filling_) {
    aliases->setFocus();
    aliases->setCurrentCell(r, address.isEmpty() ? 0 : 1);
    aliases->editItem(aliases->item(r, address.isEmpty() ? 0 : 1));
    Edited();
  }
}

void SettingsWindow::MoveMember(int by) {
  const int r = members->currentRow();
  const int to = r + by;
  if (r < 0 || to < 0 || to >= members->rowCount()) return;
  const QString a = CellText(members, r, 0), b = CellText(members, to, 0);
  members->item(r, 0)->setText(b);
  members->item(to, 0)->setText(a);
  members->setCurrentCell(to, 0);
}

void SettingsWindow::Edited() {
  if (filling_) return;
  modified_ = true;
  Check();
}

std::vector<std::string> SettingsWindow::MemberAddresses() const {
  std::vector<std::string> out;
  for (int r = 0; r < members->rowCount(); ++r)
    out.push_back(ToFileText(CellText(members, r, 0).trimmed()).value_or(std::string()));
  return out;
}

ConfigDraft SettingsWindow::Draft() const {
  ConfigDraft d;
  std::string list;
  const std::vector<std::string> addresses = MemberAddresses();
  for (std::size_t i = 0; i < addresses.size(); ++i) list += (i ? "," : "") + addresses[i];
  d.lines[Index(V::Serverlist)] = list;
  d.lines[Index(V::IP)] =
      findIt->isChecked() ? std::string(" ") : ToFileText(ownAddress->text()).value_or("");
  const std::pair<V, const QLineEdit*> fields[] = {{V::Port, port},
                                                   {V::HeartbeatIntervall, heartbeat},
                                                   {V::ReceiveTimeout, receiveTimeout},
                                                   {V::MessageTime, messageTime},
                                                   {V::NetName, netName},
                                                   {V::Retry, retry}};
  for (const auto& [value, field] : fields)
    d.lines[Index(value)] = ToFileText(field->text()).value_or("");
  d.lines[Index(V::ShowMessage)] = showMessageText_;
  for (int r = 0; r < aliases->rowCount(); ++r) {
    const QString address = CellText(aliases, r, 0), alias = CellText(aliases, r, 1);
    if (address.isEmpty() && alias.isEmpty()) continue;  // a row added and left empty
    d.aliases.emplace_back(ToFileText(address).value_or(""), ToFileText(alias).value_or(""));
  }
  return d;
}

SettingsWindow::Verdict SettingsWindow::CheckMembers() const {
  Verdict v;
  const QString notice = Notice(V::Serverlist) + QStringLiteral("  ");
  if (members->rowCount() == 0) {
    v.error = notice + Text(*ConfigTextProblem(V::Serverlist, "")) +
              QStringLiteral(": add this host and the other members");
    return v;
  }
  std::vector<std::string> seen;
  std::string list;
  for (int r = 0; r < members->rowCount(); ++r) {
    const QString cell = CellText(members, r, 0).trimmed();
    const auto address = ToFileText(cell);
    const QString where = QStringLiteral("Member %1").arg(r + 1);
    if (!address) {
      v.error = where + QStringLiteral(
                            ": it holds a character that the file (8-bit text) "
                            "cannot hold");
      return v;
    }
    if (!ParseIPv4(*address)) {
      v.error = where + QStringLiteral(" (\"") + cell +
                QStringLiteral(
                    "\") is no IPv4 address: four numbers from 0 to 255 with dots "
                    "between them, no blanks. The members drop a ring list that "
                    "holds anything else.");
      return v;
    }
    if (std::find(seen.begin(), seen.end(), *address) != seen.end() && v.warning.isEmpty())
      v.warning = cell + QStringLiteral(" is listed twice: it takes two turns in the ring");
    seen.push_back(*address);
    list += (list.empty() ? "" : ",") + *address;
  }
  if (!IsRingList(list)) {
    v.error =
        QStringLiteral("The list is longer than %1 bytes: no datagram holds it").arg(kMaxRingList);
    return v;
  }
  if (auto why = ConfigTextProblem(V::Serverlist, list)) v.error = notice + Text(*why);
  return v;
}

SettingsWindow::Verdict SettingsWindow::CheckOwnAddress() const {
  Verdict v;
  const std::vector<std::string> list = MemberAddresses();
  auto listed = [&](const std::string& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };
  if (findIt->isChecked()) {
    const std::string found = ChooseLocalIP(host_.resolver, host_.interfaces, Draft().lines[0]);
    if (!list.empty() && !listed(found))
      v.warning = found.empty() ? QStringLiteral("This host has no IPv4 address to find")
                                : QStringLiteral(
                                      "None of this host's addresses is a member: "
                                      "it would take ") +
                                      Text(found) + QStringLiteral(", which is not in the list");
    return v;
  }
  const auto text = ToFileText(ownAddress->text());
  if (!text) {
    v.error = QStringLiteral("It holds a character that the file (8-bit text) cannot hold");
    return v;
  }
  if (auto why = ConfigTextProblem(V::IP, *text)) {
    v.error = Notice(V::IP) + QStringLiteral("  ") + Text(*why) +
              (text->empty() ? QStringLiteral(" (tick \"Find it\" to have it found)") : QString());
    return v;
  }
  NodeState read;
  TakeConfigLine(V::IP, *text, read);
  if (!ParseIPv4(read.OwnIP)) {
    v.error = QStringLiteral("\"") + Text(read.OwnIP) +
              QStringLiteral("\" is no IPv4 address (nothing may follow it, not even a blank)");
    return v;
  }
  if (!listed(read.OwnIP))
    v.warning = QStringLiteral("This host is not in the member list: it would only watch");
  return v;
}

SettingsWindow::Verdict SettingsWindow::CheckValue(ConfigValue value,
                                                   const QLineEdit* field) const {
  Verdict v;
  const auto text = ToFileText(field->text());
  if (!text) {
    v.error = Notice(value) +
              QStringLiteral("  it holds a character that the file (8-bit text) cannot hold");
    return v;
  }
  if (auto why = ConfigTextProblem(value, *text)) {
    v.error = Notice(value) + QStringLiteral("  ") + Text(*why);
    return v;
  }
  NodeState read;
  TakeConfigLine(value, *text, read);
  switch (value) {
    case V::Port:
      if (read.Port == 0)
        v.warning = QStringLiteral("0: the system picks a port, and no ring traffic arrives");
      else if (read.Port < 1024)
        v.warning = QStringLiteral("Below 1024: the pulsefold-node service cannot use it");
      break;
    case V::HeartbeatIntervall:
      if (read.HeartbeatInterval == 0)
        v.warning = QStringLiteral("0: this node never hands the token on");
      break;
    case V::ReceiveTimeout:
      if (read.ReceiveTimeout == 0)
        v.warning = QStringLiteral("0: this node never restarts a silent ring");
      break;
    case V::MessageTime:
      if (read.MessageTime == 0)
        v.warning = QStringLiteral("0: a notice stays up for the rest of the run");
      break;
    case V::Retry:
      if (read.RetryCount <= 0)
        v.warning = QStringLiteral("0 or below: a member that misses one answer is bypassed");
      break;
    default:
      break;
  }
  return v;
}

QString SettingsWindow::CheckAliases() const {
  bool first = true;
  for (int r = 0; r < aliases->rowCount(); ++r) {
    const QString a = CellText(aliases, r, 0), b = CellText(aliases, r, 1);
    if (a.isEmpty() && b.isEmpty()) continue;
    const QString where = QStringLiteral("Alias %1: ").arg(r + 1);
    const auto address = ToFileText(a), alias = ToFileText(b);
    if (!address || !alias)
      return where + QStringLiteral("it holds a character that the file (8-bit text) cannot hold");
    if (auto why = AliasTextProblem(*address, *alias, first)) return where + Text(*why);
    first = false;
  }
  return QString();
}

void SettingsWindow::Show(ConfigValue value, const Verdict& verdict) {
  verdicts_[Index(value)] = verdict;
  ShowMessageIn(problems[Index(value)], verdict.error, verdict.warning);
}

void SettingsWindow::Check() {
  Show(V::Serverlist, CheckMembers());
  Show(V::IP, CheckOwnAddress());
  MarkField(ownAddress, !verdicts_[Index(V::IP)].error.isEmpty());
  const std::pair<V, QLineEdit*> fields[] = {{V::Port, port},
                                             {V::HeartbeatIntervall, heartbeat},
                                             {V::ReceiveTimeout, receiveTimeout},
                                             {V::MessageTime, messageTime},
                                             {V::NetName, netName},
                                             {V::Retry, retry}};
  for (const auto& [value, field] : fields) {
    Show(value, CheckValue(value, field));
    MarkField(field, !verdicts_[Index(value)].error.isEmpty());
  }
  Show(V::ShowMessage, Verdict{});
  aliasError_ = CheckAliases();
  ShowMessageIn(aliasProblem, aliasError_, QString());
  MarkOwnHost();

  FitContents();
  int errors = aliasError_.isEmpty() ? 0 : 1;
  for (const Verdict& v : verdicts_) errors += v.error.isEmpty() ? 0 : 1;
  save->setEnabled(errors == 0);
  if (errors > 0)
    Say(errors == 1 ? QStringLiteral("One value cannot be written as it stands: see the message "
                                     "under it.")
                    : QStringLiteral("%1 values cannot be written as they stand: see the "
                                     "messages under them.")
                          .arg(errors),
        true);
  else
    Say(QString());
}

void SettingsWindow::MarkOwnHost() {
  const bool found = findIt->isChecked();
  std::string own;
  if (found) {
    own = ChooseLocalIP(host_.resolver, host_.interfaces, Draft().lines[0]);
  } else if (const auto text = ToFileText(ownAddress->text())) {
    NodeState read;
    TakeConfigLine(V::IP, *text, read);
    own = read.OwnIP;
  }
  const QSignalBlocker quiet(members);
  for (int r = 0; r < members->rowCount(); ++r) {
    QTableWidgetItem* mark = members->item(r, 1);
    if (!mark) continue;
    const bool is = !own.empty() && ToFileText(CellText(members, r, 0).trimmed()) == own;
    mark->setText(is ? (found ? QStringLiteral("this host (found)") : QStringLiteral("this host"))
                     : QString());
    QFont f = mark->font();
    f.setBold(is);
    mark->setFont(f);
  }
}

QString SettingsWindow::ProblemOf(ConfigValue value) const { return verdicts_[Index(value)].error; }

QString SettingsWindow::WarningOf(ConfigValue value) const {
  return verdicts_[Index(value)].warning;
}

QString SettingsWindow::AliasProblem() const { return aliasError_; }

void SettingsWindow::FitContents() {
  // A wrapped label's height depends on its width, which layouts do not pass on to a
  // top-level window: once laid out, each message asks for the lines it needs at the width it
  // has, and the window grows to hold them (twice, as growing may change the widths).
  if (!isVisible()) return;
  std::vector<QLabel*> labels(problems.begin(), problems.end());
  labels.insert(labels.end(), {aliasProblem, readerStop, status, keyState});
  for (int pass = 0; pass < 2; ++pass) {
    if (QLayout* l = layout()) l->activate();
    for (QLabel* l : labels) l->setMinimumHeight(l->isHidden() ? 0 : l->heightForWidth(l->width()));
    if (QLayout* l = layout()) l->activate();
    QSize want = size().expandedTo(sizeHint());
    if (const QScreen* s = screen()) want = want.boundedTo(s->availableGeometry().size());
    if (want != size()) resize(want);
  }
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FitContents();
}

void SettingsWindow::Say(const QString& text, bool bad) {
  QPalette pal = status->palette();
  pal.setColor(QPalette::WindowText, bad ? kErrorText : palette().color(QPalette::WindowText));
  status->setPalette(pal);
  status->setText(text);
  status->setVisible(!text.isEmpty());
  FitContents();
}

void SettingsWindow::Fill(const std::array<std::optional<std::string>, kConfigValueCount>& lines,
                          const AliasTable& aliasList) {
  // The value's line as the file has it, or the suggestion for a new file.
  auto line = [&](V value) -> QString {
    const auto& l = lines[Index(value)];
    return l ? Text(*l) : QString::fromLatin1(kSuggested[Index(value)]);
  };
  members->setRowCount(0);
  QString list = line(V::Serverlist);
  if (!lines[Index(V::Serverlist)] || list.isEmpty())
    list = Text(ChooseLocalIP(host_.resolver, host_.interfaces, std::string()));  // this host
  if (!list.isEmpty())
    for (const QString& entry : list.split(u',')) AddMemberRow(entry);
  // The reader drops what stands before the address.
  const QString ip =
      Text(std::string(TrimLeftControl(ToFileText(line(V::IP)).value_or(std::string()))));
  findIt->setChecked(ip.isEmpty());
  ownAddress->setText(ip);
  ownAddress->setEnabled(!findIt->isChecked());
  port->setText(line(V::Port));
  heartbeat->setText(line(V::HeartbeatIntervall));
  receiveTimeout->setText(line(V::ReceiveTimeout));
  showMessageText_ = ToFileText(line(V::ShowMessage)).value_or("Y");
  if (showMessageText_.empty()) showMessageText_ = "Y";
  showMessage->setChecked(showMessageText_ == "Y");
  messageTime->setText(line(V::MessageTime));
  netName->setText(line(V::NetName));
  retry->setText(line(V::Retry));
  aliases->setRowCount(0);
  for (std::size_t i = 0; i + 1 < aliasList.size(); i += 2)
    AddAliasRow(Text(aliasList[i]), Text(aliasList[i + 1]));
}

void SettingsWindow::Load() {
  filling_ = true;
  const QString path = Shown(places_.configPath);
  const ConfigFile file = LoadConfigFile(places_.configPath);
  NodeState read;
  ConfigTrace trace;
  std::optional<std::string> stoppedAt;
  if (file.opened) stoppedAt = ParseConfig(file.bytes, file.readError, read, trace);
  // Where a wrong line stops the reader, the lines after it are still the values after it.
  std::optional<std::string> mended;
  NodeState rest;
  ConfigTrace restTrace;
  if (stoppedAt && !file.readError) mended = MendAtStop(file.bytes);
  if (mended) ParseConfig(*mended, false, rest, restTrace);
  std::array<std::optional<std::string>, kConfigValueCount> lines;
  if (file.opened) {
    for (std::size_t i = 0; i < kConfigValueCount; ++i) {
      if (i < trace.valuesRead || (stoppedAt && i == trace.valuesRead))
        lines[i] = trace.lines[i];  // read, or the line it stopped at
      else if (mended)
        lines[i] = restTrace.lines[i];
    }
  }
  Fill(lines, mended ? rest.AliasList : read.AliasList);
  filling_ = false;
  modified_ = false;

  if (!file.opened) {
    readerStop->setText(
        QFileInfo::exists(QString::fromStdString(places_.configPath))
            ? path + QStringLiteral(" cannot be read. Pulsefold runs without a ring "
                                    "(\"Config Error [] !\").")
            : QStringLiteral("There is no Pulsefold.cfg yet. These are suggestions: add the "
                             "other members, give the ring a name and save; Save writes ") +
                  path + u'.');
    readerStop->show();
  } else if (stoppedAt) {
    readerStop->setText(
        QStringLiteral("The reader stops at line %1 of this file, where the value \"%2\" is "
                       "due: %3. Pulsefold reads the values before it and runs with its "
                       "defaults for the rest (\"%4\"). ")
            .arg(trace.stopLine)
            .arg(Text(*stoppedAt), Text(trace.why), Text(ConfigErrorText(*stoppedAt))) +
        (mended ? QStringLiteral("Mend the marked value and save: the other lines stay as they "
                                 "are.")
                : QStringLiteral("The fields from %1 on hold suggestions; Save keeps the lines "
                                 "from line %2 on as comment lines.")
                      .arg(Text(*stoppedAt))
                      .arg(trace.stopLine)));
    readerStop->show();
  } else {
    readerStop->hide();
  }
  Check();
  ShowKeyState();
}

QString SettingsWindow::Shown(const std::string& path) const {
  return QString::fromStdString(
      HomeShortened(path, places_.home.empty() ? nullptr : places_.home.c_str()));
}

bool SettingsWindow::EnsureFolder() {
  const QString dir = QFileInfo(QString::fromStdString(places_.configPath)).absolutePath();
  if (QDir().mkpath(dir)) return true;
  Say(QStringLiteral("Cannot make the folder ") + Shown(dir.toStdString()), true);
  return false;
}

bool SettingsWindow::Save() {
  Check();
  if (!save->isEnabled()) return false;
  const QString path = QString::fromStdString(places_.configPath);
  const ConfigFile existing = LoadConfigFile(places_.configPath);
  // What could not be read would be lost: such a file is left alone.
  if ((!existing.opened && QFileInfo::exists(path)) || existing.readError) {
    Say(Shown(places_.configPath) +
            QStringLiteral(" cannot be read to its end; it is left as it is."),
        true);
    return false;
  }
  // A file with one wrong line is mended in place, so that the lines after it stay.
  const ComposedConfig composed =
      ComposeConfig(Draft(), MendAtStop(existing.bytes).value_or(existing.bytes));
  if (!composed.ok()) {
    Say(Text(composed.problems.front()), true);
    return false;
  }
  if (!EnsureFolder()) return false;
  if (const QString why = WriteWhole(
          path, QByteArray(composed.text.data(), static_cast<qsizetype>(composed.text.size())));
      !why.isEmpty()) {
    Say(QStringLiteral("Cannot save ") + Shown(places_.configPath) + QStringLiteral(": ") + why +
            QStringLiteral(". The file is as it was."),
        true);
    return false;
  }
  Load();
  Say(
      QStringLiteral("Saved. Pulsefold reads the file when it starts; a Pulsefold that opened "
                     "these settings starts again by itself."));
  return true;
}

void SettingsWindow::ShowKeyState() {
  keyState->setText(Text(KeyFileState(auth::KeyFileBeside(places_.configPath))));
}

void SettingsWindow::OnMakeKey() {
  const std::string key = auth::KeyFileBeside(places_.configPath);
  if (QFileInfo::exists(QString::fromStdString(key)) &&
      !Confirm(this, QStringLiteral("Replace the ring key? Every member then needs the new one: "
                                    "until it has it, it is out of the ring.")))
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
  if (from.isEmpty()) return;
  const std::string key = auth::KeyFileBeside(places_.configPath);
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

void SettingsWindow::OnStartAtLogin(bool on) {
  const auto why = on ? WriteLoginEntry(places_.loginEntryPath, places_.loginArguments)
                      : RemoveLoginEntry(places_.loginEntryPath);
  if (why) {
    const QSignalBlocker quiet(startAtLogin);
    startAtLogin->setChecked(!on);
    Say(Text(*why), true);
    return;
  }
  Say(on ? QStringLiteral("Pulsefold starts at your next login (") + Shown(places_.loginEntryPath) +
               u')'
         : QStringLiteral("Pulsefold no longer starts at login."));
}

void SettingsWindow::OnDesktopNotices(bool on) {
  DesktopPrefs prefs = ReadDesktopPrefs(places_.prefsPath);
  prefs.desktopNotices = on;
  if (!WriteDesktopPrefs(places_.prefsPath, prefs)) {
    const QSignalBlocker quiet(desktopNotices);
    desktopNotices->setChecked(!on);
    Say(QStringLiteral("Cannot write ") + Shown(places_.prefsPath), true);
    return;
  }
  Say(QStringLiteral("Pulsefold takes this when it next starts."));
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
  if (modified_) {
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Pulsefold Settings"),
        QStringLiteral("Save the changes to Pulsefold.cfg?"),
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    if (answer == QMessageBox::Cancel || (answer == QMessageBox::Save && !Save())) {
      event->ignore();
      return;
    }
  }
  event->accept();
}

}  // namespace pulsefold
