// pulsefold-settings' window, typed into as a user would: every value checked with the
// reader's rules and message, the file it writes read back by the reader, an existing file's
// comments kept, a failed save that leaves the old file whole, and the key, login entry and
// desktop setting it writes beside the configuration.
#include "settings/settings_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "auth/key.h"
#include "config/config.h"
#include "config/config_writer.h"
#include "settings/desktop_prefs.h"
#include "settings/key_files.h"
#include "settings/key_rotation.h"
#include "settings/login_entry.h"
#include "settings/one_window.h"
#include "ui/ui_style.h"

namespace pulsefold {
namespace {

using V = ConfigValue;

std::string ReadFile(const QString& path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void WriteFile(const QString& path, const std::string& bytes) {
  std::ofstream(path.toStdString(), std::ios::binary) << bytes;
}

// A window on a folder of its own; this host is 10.77.0.1.
class Settings : public ::testing::Test {
 protected:
  void Open() {
    SettingsPlaces places;
    places.configPath = Path("Pulsefold.cfg").toStdString();
    places.loginEntryPath = Path("autostart/pulsefold.desktop").toStdString();
    places.prefsPath = Path("pulsefold/desktop.conf").toStdString();
    window = std::make_unique<SettingsWindow>(places, HostAddresses{{}, {0x0A4D0001}});
    window->show();  // as on a screen: the table's editors take keys only when shown
  }
  QString Path(const QString& name) const { return dir.filePath(name); }

  // The window's controls by their object names (a value's field by the value's name).
  template <class T>
  T* W(const QString& name) const {
    T* w = window->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }
  QLineEdit* Field(V value) const { return W<QLineEdit>(ConfigValueName(value)); }
  QPushButton* Button(const char* name) const { return W<QPushButton>(name); }
  QTableWidget* Members() const { return W<QTableWidget>("members"); }
  QTableWidget* Aliases() const { return W<QTableWidget>("aliases"); }
  QString ProblemOf(V value) const { return window->verdicts().of(value).error; }
  QString WarningOf(V value) const { return window->verdicts().of(value).warning; }
  QString StatusText() const { return W<QLabel>("status")->text(); }
  bool SaveOn() const { return Button("save")->isEnabled(); }

  // Replaces the field's text key by key.
  static void Type(QLineEdit* field, const QString& text) {
    field->clear();
    bool ascii = true;
    for (const QChar c : text) ascii = ascii && c.unicode() < 128;
    if (ascii)
      QTest::keyClicks(field, text);
    else
      field->insert(text);  // as an input method does
  }
  // "Add" and the address typed into the new row.
  void AddMember(const QString& address) {
    Button("addMember")->click();
    auto* editor = Members()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr) << "Add opens the new row for typing";
    QTest::keyClicks(editor, address);
    QTest::keyClick(editor, Qt::Key_Return);
    // The view takes the text in a posted call; then the closed editor goes, so that the next
    // row's is the only one.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void SetAlias(int row, const QString& address, const QString& alias) {
    while (Aliases()->rowCount() <= row) Button("addAlias")->click();
    Aliases()->item(row, 0)->setText(address);
    Aliases()->item(row, 1)->setText(alias);
  }
  // A complete configuration for a ring of 10.77.0.1 (this host) and 10.77.0.2.
  void FillRing() {
    AddMember("10.77.0.2");
    Type(Field(V::Port), "5000");
    Type(Field(V::NetName), "Office");
  }

  QTemporaryDir dir;
  std::unique_ptr<SettingsWindow> window;
};

TEST_F(Settings, EachValueIsCheckedAsTypedWithTheReadersMessage) {
  Open();
  FillRing();
  ASSERT_TRUE(SaveOn());
  const std::string noDigit =
      " is no digit: a number is decimal digits, or hexadecimal ones after $, x or 0x, with only "
      "blanks and a sign before them, and nothing after them";
  const std::string comment =
      "it begins with \"#\": the reader passes such a line over as a comment";
  const std::string empty = "the line is empty: an empty line stops the reading";
  const struct {
    V value;
    const char* text;
    std::string error;  // the reader's notice and reason, word for word; empty: taken
    const char* warning;
    bool needed = false;  // empty: asked for quietly, not marked as wrong
  } cases[] = {
      {V::Port, "47111", "", nullptr},
      {V::Port, "  $FFFF", "", nullptr},
      {V::Port, "5000 ",
       "Config Error [Port] !  a blank follows the digits: nothing may follow them", nullptr},
      {V::Port, "50o0", "Config Error [Port] !  \"o\"" + noDigit, nullptr},
      {V::Port, "65536", "Config Error [Port] !  65536 lies outside 0 to 65535", nullptr},
      {V::Port, "", "Config Error [Port] !  " + empty, nullptr, true},
      {V::Port, "#5000", "Config Error [Port] !  " + comment, nullptr},
      {V::Port, "0", "", "no ring traffic arrives"},
      {V::Port, "80", "", "pulsefold-node service cannot use it"},
      {V::HeartbeatIntervall, "-1",
       "Config Error [Heartbeat Intervall] !  -1 lies outside 0 to 2147483647", nullptr},
      {V::HeartbeatIntervall, "4294967296",
       "Config Error [Heartbeat Intervall] !  the number does not fit in 32 bits", nullptr},
      {V::HeartbeatIntervall, "0", "", "never hands the token on"},
      {V::ReceiveTimeout, "429496729", "", nullptr},
      {V::ReceiveTimeout, "429496730",
       "Config Error [Receive Timeout] !  429496730 lies outside 0 to 429496729 (five times it "
       "must fit in 32 bits)",
       nullptr},
      {V::MessageTime, "soon", "Config Error [Message Time] !  \"s\"" + noDigit, nullptr},
      {V::MessageTime, "0", "", "stays up for the rest of the run"},
      {V::NetName, " Office  2 ", "", nullptr},
      {V::NetName, "B\xC3\xBCro", "", nullptr},  // Latin-1
      {V::NetName, "", "Config Error [Net Name] !  " + empty, nullptr, true},
      {V::NetName, "#Office", "Config Error [Net Name] !  " + comment, nullptr},
      {V::Retry, "three", "Config Error [Retry] !  \"t\"" + noDigit, nullptr},
      {V::Retry, "-1", "", "bypassed"},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    SCOPED_TRACE(std::string(ConfigValueName(c.value)) + " \"" + c.text + "\"");
    QLineEdit* field = Field(c.value);
    const QString before = field->text();
    Type(field, text);
    EXPECT_EQ(ProblemOf(c.value).toStdString(), c.error);
    EXPECT_EQ(window->verdicts().of(c.value).needed, c.needed);
    EXPECT_EQ(SaveOn(), c.error.empty());
    const QLabel* message = W<QLabel>(QStringLiteral("problem:") + ConfigValueName(c.value));
    if (!c.error.empty()) {
      EXPECT_FALSE(message->isHidden());
      // A wrong value is shown as wrong; an empty one only as needed.
      EXPECT_EQ(message->text().startsWith("Needed: "), c.needed) << message->text().toStdString();
      EXPECT_EQ(field->styleSheet().contains("background"), !c.needed);
    }
    if (c.warning) {
      EXPECT_TRUE(WarningOf(c.value).contains(c.warning)) << WarningOf(c.value).toStdString();
    }
    Type(field, before);
  }
  // A character the 8-bit file cannot hold.
  Type(Field(V::NetName), QString::fromUtf8("\xE5\x8A\x9E"));
  EXPECT_TRUE(ProblemOf(V::NetName).contains("8-bit")) << ProblemOf(V::NetName).toStdString();
  EXPECT_FALSE(SaveOn());
}

TEST_F(Settings, MembersAndTheOwnAddressAreIPv4AndThisHostIsMarked) {
  Open();
  FillRing();
  // A new file starts with this host, found.
  ASSERT_EQ(Members()->rowCount(), 2);
  EXPECT_EQ(Members()->item(0, 0)->text(), "10.77.0.1");
  EXPECT_EQ(Members()->item(0, 1)->text(), "this host (found)");
  EXPECT_EQ(Members()->item(1, 1)->text(), "");
  EXPECT_TRUE(W<QCheckBox>("findIt")->isChecked());
  EXPECT_EQ(window->Draft().lines[static_cast<int>(V::IP)], " ");

  AddMember("10.77.0.300");
  EXPECT_TRUE(ProblemOf(V::Serverlist).contains("Member 3 (\"10.77.0.300\") is no IPv4"));
  EXPECT_FALSE(SaveOn());
  Members()->item(2, 0)->setText("10.77.0.2");
  EXPECT_EQ(ProblemOf(V::Serverlist), "");
  EXPECT_TRUE(WarningOf(V::Serverlist).contains("listed twice"));
  Members()->setCurrentCell(2, 0);
  Button("removeMember")->click();

  // "This host" takes the selected member as the own address.
  Members()->setCurrentCell(1, 0);
  Button("thisHost")->click();
  EXPECT_FALSE(W<QCheckBox>("findIt")->isChecked());
  EXPECT_EQ(Field(V::IP)->text(), "10.77.0.2");
  EXPECT_EQ(Members()->item(1, 1)->text(), "this host");
  EXPECT_EQ(Members()->item(0, 1)->text(), "");
  Type(Field(V::IP), "10.77.0.9");
  EXPECT_EQ(ProblemOf(V::IP), "");
  EXPECT_TRUE(WarningOf(V::IP).contains("not in the member list"));
  Type(Field(V::IP), "10.77.0.2 ");
  EXPECT_TRUE(ProblemOf(V::IP).contains("no IPv4 address"));
  Type(Field(V::IP), "");
  EXPECT_EQ(ProblemOf(V::IP).toStdString(),
            "Config Error [IP] !  the line is empty: an empty line stops the reading (tick "
            "\"Find it\" to have it found)");

  while (Members()->rowCount() > 0) {
    Members()->setCurrentCell(0, 0);
    Button("removeMember")->click();
  }
  EXPECT_TRUE(ProblemOf(V::Serverlist).startsWith("Config Error [Serverlist] !  "));
}

TEST_F(Settings, AliasLinesFollowTheReadersRules) {
  Open();
  FillRing();
  SetAlias(0, "#10.77.0.1", "Server");
  EXPECT_TRUE(window->verdicts().aliases.error.contains("passes it over as a comment"));
  EXPECT_FALSE(SaveOn());
  SetAlias(0, "10.77.0.1", "Server = main");
  SetAlias(1, "#10.77.0.2", "Printer");  // not the first line: an entry
  EXPECT_EQ(window->verdicts().aliases.error, "");
  SetAlias(1, "10.77.0.2=x", "Printer");
  EXPECT_TRUE(window->verdicts().aliases.error.startsWith("Alias 2: "));
  SetAlias(1, "10.77.0.2", "Printer");
  Members()->setCurrentItem(nullptr);  // else the new row starts with that member
  Button("addAlias")->click();         // a row left empty is no line
  EXPECT_EQ(window->verdicts().aliases.error, "");
  EXPECT_EQ(window->Draft().aliases.size(), 2u);
}

TEST_F(Settings, TheFileWrittenIsReadBackAsTheWindowShowsIt) {
  Open();
  FillRing();
  Type(Field(V::HeartbeatIntervall), "$3E8");
  Type(Field(V::Retry), "-2");
  W<QCheckBox>("Show Message")->setChecked(false);
  SetAlias(0, "10.77.0.1", "Server");
  SetAlias(1, "10.77.0.2", "Printer = 2");
  ASSERT_TRUE(window->Save()) << StatusText().toStdString();
  EXPECT_FALSE(window->modified());

  const ConfigFile file = LoadConfigFile(Path("Pulsefold.cfg").toStdString());
  ASSERT_TRUE(file.opened);
  NodeState read;
  ASSERT_EQ(ParseConfig(file.bytes, false, read), std::nullopt) << file.bytes;
  NodeState shown;
  TakeDraft(window->Draft(), shown);
  EXPECT_TRUE(SameConfigValues(read, shown));
  EXPECT_EQ(read.ServerList, "10.77.0.1,10.77.0.2");
  EXPECT_EQ(read.OwnIP, "");
  EXPECT_EQ(read.Port, 5000);
  EXPECT_EQ(read.HeartbeatInterval, 1000);
  EXPECT_EQ(read.ShowMessage, "N");
  EXPECT_EQ(read.NetName, "Office");
  EXPECT_EQ(read.RetryCount, -2);
  EXPECT_EQ(read.AliasList, (AliasTable{"10.77.0.1", "Server", "10.77.0.2", "Printer = 2"}));
  // Nothing is left beside it.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"Pulsefold.cfg"});
}

TEST_F(Settings, AnExistingFilesCommentsStayWhereTheyStand) {
  const std::string before =
      "#Office ring, kept by the admins\r\n#Serverlist\r\n10.77.0.1,10.77.0.2\r\n#IP: find "
      "it\r\n \r\n#Port (see the firewall)\r\n5000\r\n#Heartbeat\r\n1000\r\n#Timeout\r\n1000\r\n"
      "Y\r\n3000\r\n#Net Name\r\nOffice\r\n#Retry\r\n3\r\n#Aliases\r\n10.77.0.2=Printer\r\n"
      "#end\r\n";
  WriteFile(Path("Pulsefold.cfg"), before);
  Open();
  EXPECT_FALSE(W<QLabel>("readerStop")->isVisibleTo(window.get()));
  EXPECT_EQ(Field(V::Port)->text(), "5000");
  EXPECT_EQ(Aliases()->rowCount(), 1);
  Type(Field(V::Port), "47111");
  ASSERT_TRUE(window->modified());
  ASSERT_TRUE(window->Save());
  std::string expected = before;
  expected.replace(expected.find("\r\n5000\r\n"), 8, "\r\n47111\r\n");
  EXPECT_EQ(ReadFile(Path("Pulsefold.cfg")), expected);
}

TEST_F(Settings, OpeningAFileShowsWhereTheReaderStopsAndSavingMendsIt) {
  const struct {
    const char* name;
    std::string file;
    int line;
    const char* why;
    QString port;  // in the field: the line it stopped at
    const char* banner;
    std::string saved;
  } cases[] = {
      // A wrong line: the values after it are those of the file, and only it is replaced.
      {"a wrong Port",
       "#ring\n10.77.0.1,10.77.0.2\n \n#Port\n5000 \n#hb\n900\n1000\nN\n3000\nOld\n3\n", 5,
       "a blank follows the digits", "5000 ", "the other lines stay as they are",
       "#ring\n10.77.0.1,10.77.0.2\n \n#Port\n5000\n#hb\n900\n1000\nN\n3000\nOld\n3\n"},
      // A missing line: which value the rest is cannot be told; it is kept as comments.
      {"a missing Port", "#ring\n10.77.0.1,10.77.0.2\n \n#Port\n\n1000\n", 5, "the line is empty",
       "", "Save keeps the lines from line 5 on as comment lines", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("Pulsefold.cfg"), c.file);
    Open();
    ASSERT_TRUE(W<QLabel>("readerStop")->isVisibleTo(window.get()));
    const QString stop = W<QLabel>("readerStop")->text();
    EXPECT_TRUE(stop.contains(QStringLiteral("line %1 ").arg(c.line))) << stop.toStdString();
    EXPECT_TRUE(stop.contains("\"Port\"")) << stop.toStdString();
    EXPECT_TRUE(stop.contains(c.why)) << stop.toStdString();
    EXPECT_TRUE(stop.contains("Config Error [Port] !")) << stop.toStdString();
    EXPECT_TRUE(stop.contains(c.banner)) << stop.toStdString();
    // The line it stopped at is in its field, with the reader's message.
    EXPECT_EQ(Field(V::Port)->text(), c.port);
    EXPECT_TRUE(ProblemOf(V::Port).startsWith("Config Error [Port] !  "));
    EXPECT_FALSE(SaveOn());

    Type(Field(V::Port), "5000");
    if (Field(V::NetName)->text().isEmpty()) Type(Field(V::NetName), "Office");
    ASSERT_TRUE(window->Save()) << StatusText().toStdString();
    EXPECT_FALSE(W<QLabel>("readerStop")->isVisibleTo(window.get()));
    const std::string after = ReadFile(Path("Pulsefold.cfg"));
    if (!c.saved.empty()) {
      EXPECT_EQ(after, c.saved);
    } else {
      EXPECT_EQ(after.rfind("#ring\n10.77.0.1,10.77.0.2\n \n#Port\n#Kept as comments", 0), 0u)
          << after;
      EXPECT_NE(after.find("\n#\n#1000\n"), std::string::npos) << after;
    }
    NodeState read;
    EXPECT_EQ(ParseConfig(after, false, read), std::nullopt);
    EXPECT_EQ(read.Port, 5000);
  }
}

TEST_F(Settings, AFailedSaveLeavesTheOldFileWhole) {
  const std::string before = "#ring\n10.77.0.1\n \n5000\n1000\n1000\nY\n3000\nOld\n1\n";
  WriteFile(Path("Pulsefold.cfg"), before);
  Open();
  Type(Field(V::NetName), "A much longer name that makes the file grow past the limit");
  // Files may not grow beyond 64 bytes here (as on a full disk): writing the new file fails.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved = window->Save();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved);
  EXPECT_TRUE(StatusText().contains("The file is as it was")) << StatusText().toStdString();
  EXPECT_EQ(ReadFile(Path("Pulsefold.cfg")), before);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Pulsefold.cfg"});
  EXPECT_TRUE(window->modified());  // the edit is still there to save
  EXPECT_TRUE(window->Save());
}

TEST_F(Settings, AKeyIsMadePrivateAndNeverShown) {
  Open();
  const mode_t oldMask = umask(0);  // even a umask that allows everything
  Button("makeKey")->click();
  umask(oldMask);
  const QString key = Path("Pulsefold.key");
  struct stat st {};
  ASSERT_EQ(stat(key.toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auth::KeyLoad load = auth::LoadKeyFile(key.toStdString(), true);
  EXPECT_EQ(load.status, auth::KeyLoad::Status::Loaded) << load.message;
  std::string line = ReadFile(key);
  line.pop_back();
  for (const QLabel* label : window->findChildren<QLabel*>())
    EXPECT_FALSE(label->text().contains(QString::fromStdString(line)));
  EXPECT_TRUE(W<QLabel>("keyState")->text().startsWith("A ring key is in place"));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"Pulsefold.key"}));

  // A key file copied in: private, the same key; anything else is refused.
  const QString given = Path("given.key");
  WriteFile(given, auth::GenerateKeyLine() + "\r\n");
  chmod(given.toLocal8Bit().constData(), 0644);
  ASSERT_EQ(CopyKeyFile(given.toStdString(), key.toStdString()), std::nullopt);
  ASSERT_EQ(stat(key.toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string givenLine = ReadFile(given);
  EXPECT_EQ(ReadFile(key), givenLine.substr(0, givenLine.size() - 2) + "\n");
  WriteFile(given, "not a key\n");
  const auto refused = CopyKeyFile(given.toStdString(), key.toStdString());
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("does not hold a key"), std::string::npos) << *refused;
  EXPECT_EQ(ReadFile(key), givenLine.substr(0, givenLine.size() - 2) + "\n");
}

// A fresh window says what is needed, quietly: nothing was typed wrong yet.
TEST_F(Settings, AFreshWindowIsQuietUntilTheUserActs) {
  Open();
  const QLabel* netName = W<QLabel>("problem:Net Name");
  EXPECT_EQ(netName->text(), "Needed: The ring's name in the notices and the tray tip");
  EXPECT_NE(netName->palette().color(QPalette::WindowText), QColor(176, 0, 0));
  EXPECT_EQ(Field(V::NetName)->styleSheet(), "");
  EXPECT_EQ(StatusText(), "To save, fill in: Net Name.");
  EXPECT_NE(W<QLabel>("status")->palette().color(QPalette::WindowText), QColor(176, 0, 0));
  const auto* pages = W<QTabWidget>("pages");
  for (int p = 0; p < pages->count(); ++p)
    EXPECT_FALSE(pages->tabText(p).contains("!")) << pages->tabText(p).toStdString();
  EXPECT_FALSE(SaveOn());
  EXPECT_FALSE(window->modified());
  // A wrong value is marked, with its cell and its page.
  AddMember("10.77.0.x");
  EXPECT_EQ(Members()->item(1, 0)->background().color(), QColor(255, 224, 224));
  EXPECT_EQ(Members()->item(0, 0)->background().style(), Qt::NoBrush);
  EXPECT_EQ(pages->tabText(0), "Ring (!)");
  EXPECT_TRUE(StatusText().startsWith("One value cannot be written")) << StatusText().toStdString();
}

// 800 x 600 with a title bar and a panel leaves about 520 pixels; messages never move it.
TEST_F(Settings, ItFitsASmallScreenAndKeepsItsSize) {
  Open();
  EXPECT_LE(window->minimumSizeHint().height(), 520);
  EXPECT_LE(window->minimumSizeHint().width(), 800);
  EXPECT_LE(window->height(), 520);
  const QSize before = window->size();
  AddMember("10.77.0.x");
  for (V v : {V::Port, V::HeartbeatIntervall, V::ReceiveTimeout, V::MessageTime, V::Retry})
    Type(Field(v), "a value the reader does not take, long enough to wrap over lines");
  SetAlias(0, "#1", "x");
  QCoreApplication::processEvents();
  EXPECT_EQ(window->size(), before);
  EXPECT_LE(window->minimumSizeHint().height(), 520);
}

TEST_F(Settings, TheKeyboardAlone) {
  Open();
  QApplication::setActiveWindow(window.get());
  // Tab leaves the members table.
  Members()->setFocus();
  QTest::keyClick(Members(), Qt::Key_Tab);
  EXPECT_NE(QApplication::focusWidget(), Members());
  // A field's shortcut shows its page.
  QTest::keyClick(window.get(), Qt::Key_N, Qt::AltModifier);
  EXPECT_EQ(QApplication::focusWidget(), Field(V::NetName));
  EXPECT_EQ(W<QTabWidget>("pages")->currentIndex(), 2);
  // Enter saves once Save is on.
  QTest::keyClick(Field(V::NetName), Qt::Key_Return);
  EXPECT_FALSE(QFile::exists(Path("Pulsefold.cfg")));
  QTest::keyClicks(Field(V::NetName), "Office");
  QTest::keyClick(Field(V::NetName), Qt::Key_Return);
  EXPECT_TRUE(QFile::exists(Path("Pulsefold.cfg")));
  EXPECT_FALSE(window->modified());

  // Esc closes; with changes it asks first, as Close does.
  Type(Field(V::NetName), "Office 2");
  QString asked;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    asked = box->text();
    box->button(QMessageBox::Cancel)->click();
  });
  QTest::keyClick(Field(V::NetName), Qt::Key_Escape);
  EXPECT_EQ(asked, "Save the changes to Pulsefold.cfg?");
  EXPECT_TRUE(window->isVisible());
  Type(Field(V::NetName), "Office");
  window->Load();
  QTest::keyClick(Field(V::NetName), Qt::Key_Escape);
  EXPECT_FALSE(window->isVisible());
}

// A step that cannot be undone asks with No as its default: Enter keeps the old key.
TEST_F(Settings, ReplacingTheKeyDefaultsToNo) {
  Open();
  Button("makeKey")->click();
  const std::string first = ReadFile(Path("Pulsefold.key"));
  ASSERT_FALSE(first.empty());
  QString defaultButton;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    defaultButton = box->defaultButton()->text();
    QTest::keyClick(box, Qt::Key_Return);
  });
  Button("makeKey")->click();
  EXPECT_EQ(defaultButton, "&No");
  EXPECT_EQ(ReadFile(Path("Pulsefold.key")), first);
}

std::vector<std::string> KeyLinesOf(const QString& path) {
  std::vector<std::string> lines;
  std::ifstream in(path.toStdString());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "Replace the key...": old + new, then new + old, then new alone, each step asked for; the
// file private throughout, and what the other members need said.
TEST_F(Settings, ReplacingTheKeyWithNoOutageTakesThreeSteps) {
  Open();
  const QString key = Path("Pulsefold.key");
  Button("replaceKey")->click();
  EXPECT_FALSE(QFile::exists(key));
  EXPECT_TRUE(StatusText().contains("no ring key to replace")) << StatusText().toStdString();
  Button("makeKey")->click();
  const std::vector<std::string> old = KeyLinesOf(key);
  ASSERT_EQ(old.size(), 1u);

  // Answers the next question by the button whose text starts with `answer`; returns the
  // default button's text.
  const auto answerWith = [](const QString& answer) {
    auto defaultText = std::make_shared<QString>();
    QTimer::singleShot(0, [answer, defaultText] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      *defaultText = box->defaultButton()->text();
      for (QAbstractButton* b : box->buttons())
        if (b->text().startsWith(answer)) b->click();
    });
    return defaultText;
  };
  auto asked = answerWith("&Yes");
  Button("replaceKey")->click();
  EXPECT_EQ(*asked, "&No");
  std::vector<std::string> lines = KeyLinesOf(key);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], old[0]);  // the old key still seals
  EXPECT_NE(lines[1], old[0]);
  const std::string fresh = lines[1];
  EXPECT_TRUE(W<QLabel>("keyState")->text().contains("Step 1 of 3"));
  EXPECT_TRUE(W<QLabel>("keyState")->text().contains("on every other member"));

  asked = answerWith("Step 2");
  Button("replaceKey")->click();
  EXPECT_EQ(*asked, "Cancel");
  EXPECT_EQ(KeyLinesOf(key), (std::vector<std::string>{fresh, old[0]}));
  asked = answerWith("Step 3");
  Button("replaceKey")->click();
  EXPECT_EQ(KeyLinesOf(key), std::vector<std::string>{fresh});
  struct stat st {};
  ASSERT_EQ(stat(key.toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string error;
  EXPECT_TRUE(auth::ParseKeyText(fresh, error).has_value()) << error;
  EXPECT_FALSE(W<QLabel>("keyState")->text().contains(QString::fromStdString(fresh)));

  // A step that does not fit the file is refused, and the file stays.
  EXPECT_TRUE(TakeKeyStep(key.toStdString(), KeyStep::DropOld).has_value());
  WriteFile(key, fresh + "\n" + old[0] + "\n" + fresh + "\n");
  EXPECT_EQ(CountKeys(key.toStdString()).keys, 0);
  EXPECT_TRUE(TakeKeyStep(key.toStdString(), KeyStep::SealWithNew).has_value());
}

// One window per file: a second start on the same file brings the first one forward.
TEST(OneWindow, ASecondStartOnTheSameFileRaisesTheFirst) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("Pulsefold.cfg").toStdString();
  OneWindowPerFile first(path);
  int raised = 0;
  ASSERT_TRUE(first.Serve([&] { ++raised; }));
  // The second start blocks on its socket: from a thread of its own, as another process would.
  auto ask = [](const std::string& p) {
    std::atomic<bool> result = false, done = false;
    std::thread t([&] {
      OneWindowPerFile second(p);
      result = second.RaiseRunning();
      done = true;
    });
    QDeadlineTimer deadline(10000);
    while (!done && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    t.join();
    return result.load();
  };
  EXPECT_TRUE(ask(dir.filePath("./Pulsefold.cfg").toStdString()));  // the same file
  EXPECT_EQ(raised, 1);
  EXPECT_FALSE(ask(dir.filePath("Other.cfg").toStdString()));
  EXPECT_EQ(raised, 1);
}

TEST(SettingsPlaces, TheUsersConfigurationFolder) {
  EXPECT_EQ(LoginEntryPath("/x", "/home/u"), "/x/autostart/pulsefold.desktop");
  EXPECT_EQ(LoginEntryPath("relative", "/home/u"), "/home/u/.config/autostart/pulsefold.desktop");
  EXPECT_EQ(DesktopPrefsPath(nullptr, "/home/u"), "/home/u/.config/pulsefold/desktop.conf");
  EXPECT_EQ(DesktopPrefsPath(nullptr, nullptr), "");
  EXPECT_FALSE(WriteDesktopPrefs("", DesktopPrefs{true}));
  // Paths as people read them.
  EXPECT_EQ(HomeShortened("/home/u/.config/pulsefold/Pulsefold.cfg", "/home/u/"),
            "~/.config/pulsefold/Pulsefold.cfg");
  EXPECT_EQ(HomeShortened("/home/u", "/home/u"), "~");
  EXPECT_EQ(HomeShortened("/home/uu/x", "/home/u"), "/home/uu/x");
  EXPECT_EQ(HomeShortened("/x", nullptr), "/x");
  EXPECT_EQ(HomeShortened("/x/y", "/"), "/x/y");
}

TEST_F(Settings, StartAtLoginAndTheDesktopNotices) {
  Open();
  const QString entry = Path("autostart/pulsefold.desktop");
  EXPECT_FALSE(W<QCheckBox>("startAtLogin")->isChecked());
  W<QCheckBox>("startAtLogin")->setChecked(true);
  ASSERT_TRUE(QFile::exists(entry));
  const std::string text = ReadFile(entry);
  EXPECT_NE(text.find("\nExec=pulsefold\n"), std::string::npos) << text;
  const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
  if (!validate.isEmpty()) {
    QProcess check;
    check.start(validate, {entry});
    ASSERT_TRUE(check.waitForFinished(10000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
  }
  W<QCheckBox>("startAtLogin")->setChecked(false);
  EXPECT_FALSE(QFile::exists(entry));

  // A configuration pulsefold would not find from the home folder is named in the entry.
  const auto named = LoginEntryText({"--config-dir", "/srv/a ring/$x\\y%"});
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(
      named->contains("\nExec=pulsefold \"--config-dir\" \"/srv/a ring/\\\\$x\\\\\\\\y%%\"\n"))
      << named->toStdString();
  EXPECT_FALSE(LoginEntryText({"a\nb"}).has_value());

  EXPECT_FALSE(ReadDesktopPrefs(Path("pulsefold/desktop.conf").toStdString()).desktopNotices);
  W<QCheckBox>("desktopNotices")->setChecked(true);
  EXPECT_TRUE(ReadDesktopPrefs(Path("pulsefold/desktop.conf").toStdString()).desktopNotices);
}

}  // namespace
}  // namespace pulsefold
