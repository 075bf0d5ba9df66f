// pulsefold-settings' window, typed into as a user would: every value checked with the
// reader's rules and message, the file it writes read back by the reader, an existing file's
// comments kept, a failed save that leaves the old file whole, and the key, login entry and
// desktop setting it writes beside the configuration.
#include "settings/settings_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>
#include <memory>

#include "auth/key.h"
#include "settings/desktop_prefs.h"
#include "settings/key_files.h"
#include "settings/login_entry.h"
#include "setup/config.h"
#include "setup/config_writer.h"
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
    window->addMember->click();
    auto* editor = window->members->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr) << "Add opens the new row for typing";
    QTest::keyClicks(editor, address);
    QTest::keyClick(editor, Qt::Key_Return);
    // The view takes the text in a posted call; then the closed editor goes, so that the next
    // row's is the only one.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void SetAlias(int row, const QString& address, const QString& alias) {
    while (window->aliases->rowCount() <= row) window->addAlias->click();
    window->aliases->item(row, 0)->setText(address);
    window->aliases->item(row, 1)->setText(alias);
  }
  // A complete configuration for a ring of 10.77.0.1 (this host) and 10.77.0.2.
  void FillRing() {
    AddMember("10.77.0.2");
    Type(window->port, "5000");
    Type(window->netName, "Office");
  }

  QTemporaryDir dir;
  std::unique_ptr<SettingsWindow> window;
};

TEST_F(Settings, EachValueIsCheckedAsTypedWithTheReadersMessage) {
  Open();
  FillRing();
  ASSERT_TRUE(window->save->isEnabled());
  const struct {
    V value;
    const char* text;
    bool error;  // false: taken (a warning may still show)
    const char* warning;
  } cases[] = {
      {V::Port, "47111", false, nullptr},
      {V::Port, "  $FFFF", false, nullptr},
      {V::Port, "5000 ", true, nullptr},  // nothing may follow the digits
      {V::Port, "50o0", true, nullptr},   // no digit
      {V::Port, "65536", true, nullptr},  // out of range
      {V::Port, "", true, nullptr},       // an empty line stops the reading
      {V::Port, "#5000", true, nullptr},  // a comment, passed over
      {V::Port, "0", false, "no ring traffic arrives"},
      {V::Port, "80", false, "pulsefold-node service cannot use it"},
      {V::HeartbeatIntervall, "-1", true, nullptr},
      {V::HeartbeatIntervall, "4294967296", true, nullptr},  // beyond 32 bits
      {V::HeartbeatIntervall, "0", false, "never hands the token on"},
      {V::ReceiveTimeout, "429496729", false, nullptr},
      {V::ReceiveTimeout, "429496730", true, nullptr},  // five times it must fit
      {V::MessageTime, "soon", true, nullptr},
      {V::MessageTime, "0", false, "stays up for the rest of the run"},
      {V::NetName, " Office  2 ", false, nullptr},
      {V::NetName, "B\xC3\xBCro", false, nullptr},  // Latin-1
      {V::NetName, "", true, nullptr},
      {V::NetName, "#Office", true, nullptr},
      {V::Retry, "three", true, nullptr},
      {V::Retry, "-1", false, "bypassed"},
  };
  QLineEdit* fields[kConfigValueCount] = {};
  fields[static_cast<int>(V::Port)] = window->port;
  fields[static_cast<int>(V::HeartbeatIntervall)] = window->heartbeat;
  fields[static_cast<int>(V::ReceiveTimeout)] = window->receiveTimeout;
  fields[static_cast<int>(V::MessageTime)] = window->messageTime;
  fields[static_cast<int>(V::NetName)] = window->netName;
  fields[static_cast<int>(V::Retry)] = window->retry;
  for (const auto& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    SCOPED_TRACE(std::string(ConfigValueName(c.value)) + " \"" + c.text + "\"");
    QLineEdit* field = fields[static_cast<int>(c.value)];
    const QString before = field->text();
    Type(field, text);
    const QString problem = window->ProblemOf(c.value);
    if (c.error) {
      // The reader's notice and its reason, word for word.
      const std::string line = ToFileText(text).value();
      EXPECT_EQ(problem.toStdString(), ConfigErrorText(ConfigValueName(c.value)) + "  " +
                                           *ConfigTextProblem(c.value, line));
      EXPECT_FALSE(window->save->isEnabled());
      EXPECT_TRUE(window->problems[static_cast<int>(c.value)]->isVisibleTo(window.get()));
    } else {
      EXPECT_EQ(problem, "");
      EXPECT_TRUE(window->save->isEnabled());
    }
    if (c.warning) {
      EXPECT_TRUE(window->WarningOf(c.value).contains(c.warning))
          << window->WarningOf(c.value).toStdString();
    }
    Type(field, before);
  }
  // A character the 8-bit file cannot hold.
  Type(window->netName, QString::fromUtf8("\xE5\x8A\x9E"));
  EXPECT_TRUE(window->ProblemOf(V::NetName).contains("8-bit"))
      << window->ProblemOf(V::NetName).toStdString();
  EXPECT_FALSE(window->save->isEnabled());
}

TEST_F(Settings, MembersAndTheOwnAddressAreIPv4AndThisHostIsMarked) {
  Open();
  FillRing();
  // A new file starts with this host, found.
  ASSERT_EQ(window->members->rowCount(), 2);
  EXPECT_EQ(window->members->item(0, 0)->text(), "10.77.0.1");
  EXPECT_EQ(window->members->item(0, 1)->text(), "this host (found)");
  EXPECT_EQ(window->members->item(1, 1)->text(), "");
  EXPECT_TRUE(window->findIt->isChecked());
  EXPECT_EQ(window->Draft().lines[static_cast<int>(V::IP)], " ");

  AddMember("10.77.0.300");
  EXPECT_TRUE(window->ProblemOf(V::Serverlist).contains("Member 3 (\"10.77.0.300\") is no IPv4"));
  EXPECT_FALSE(window->save->isEnabled());
  window->members->item(2, 0)->setText("10.77.0.2");
  EXPECT_EQ(window->ProblemOf(V::Serverlist), "");
  EXPECT_TRUE(window->WarningOf(V::Serverlist).contains("listed twice"));
  window->members->setCurrentCell(2, 0);
  window->removeMember->click();

  // "This host" takes the selected member as the own address.
  window->members->setCurrentCell(1, 0);
  window->thisHost->click();
  EXPECT_FALSE(window->findIt->isChecked());
  EXPECT_EQ(window->ownAddress->text(), "10.77.0.2");
  EXPECT_EQ(window->members->item(1, 1)->text(), "this host");
  EXPECT_EQ(window->members->item(0, 1)->text(), "");
  Type(window->ownAddress, "10.77.0.9");
  EXPECT_EQ(window->ProblemOf(V::IP), "");
  EXPECT_TRUE(window->WarningOf(V::IP).contains("not in the member list"));
  Type(window->ownAddress, "10.77.0.2 ");
  EXPECT_TRUE(window->ProblemOf(V::IP).contains("no IPv4 address"));
  Type(window->ownAddress, "");
  EXPECT_EQ(window->ProblemOf(V::IP).toStdString(), ConfigErrorText("IP") + "  " +
                                                        *ConfigTextProblem(V::IP, "") +
                                                        " (tick \"Find it\" to have it found)");

  while (window->members->rowCount() > 0) {
    window->members->setCurrentCell(0, 0);
    window->removeMember->click();
  }
  EXPECT_TRUE(window->ProblemOf(V::Serverlist).startsWith("Config Error [Serverlist] !  "));
}

TEST_F(Settings, AliasLinesFollowTheReadersRules) {
  Open();
  FillRing();
  SetAlias(0, "#10.77.0.1", "Server");
  EXPECT_TRUE(window->AliasProblem().contains("passes it over as a comment"));
  EXPECT_FALSE(window->save->isEnabled());
  SetAlias(0, "10.77.0.1", "Server = main");
  SetAlias(1, "#10.77.0.2", "Printer");  // not the first line: an entry
  EXPECT_EQ(window->AliasProblem(), "");
  SetAlias(1, "10.77.0.2=x", "Printer");
  EXPECT_TRUE(window->AliasProblem().startsWith("Alias 2: "));
  SetAlias(1, "10.77.0.2", "Printer");
  window->members->setCurrentItem(nullptr);  // else the new row starts with that member
  window->addAlias->click();                 // a row left empty is no line
  EXPECT_EQ(window->AliasProblem(), "");
  EXPECT_EQ(window->Draft().aliases.size(), 2u);
}

TEST_F(Settings, TheFileWrittenIsReadBackAsTheWindowShowsIt) {
  Open();
  FillRing();
  Type(window->heartbeat, "$3E8");
  Type(window->retry, "-2");
  window->showMessage->setChecked(false);
  SetAlias(0, "10.77.0.1", "Server");
  SetAlias(1, "10.77.0.2", "Printer = 2");
  ASSERT_TRUE(window->Save()) << window->status->text().toStdString();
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
  EXPECT_FALSE(window->readerStop->isVisibleTo(window.get()));
  EXPECT_EQ(window->port->text(), "5000");
  EXPECT_EQ(window->aliases->rowCount(), 1);
  Type(window->port, "47111");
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
    ASSERT_TRUE(window->readerStop->isVisibleTo(window.get()));
    const QString stop = window->readerStop->text();
    EXPECT_TRUE(stop.contains(QStringLiteral("line %1 ").arg(c.line))) << stop.toStdString();
    EXPECT_TRUE(stop.contains("\"Port\"")) << stop.toStdString();
    EXPECT_TRUE(stop.contains(c.why)) << stop.toStdString();
    EXPECT_TRUE(stop.contains("Config Error [Port] !")) << stop.toStdString();
    EXPECT_TRUE(stop.contains(c.banner)) << stop.toStdString();
    // The line it stopped at is in its field, with the reader's message.
    EXPECT_EQ(window->port->text(), c.port);
    EXPECT_TRUE(window->ProblemOf(V::Port).startsWith("Config Error [Port] !  "));
    EXPECT_FALSE(window->save->isEnabled());

    Type(window->port, "5000");
    if (window->netName->text().isEmpty()) Type(window->netName, "Office");
    ASSERT_TRUE(window->Save()) << window->status->text().toStdString();
    EXPECT_FALSE(window->readerStop->isVisibleTo(window.get()));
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
  Type(window->netName, "A much longer name that makes the file grow past the limit");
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
  EXPECT_TRUE(window->status->text().contains("The file is as it was"))
      << window->status->text().toStdString();
  EXPECT_EQ(ReadFile(Path("Pulsefold.cfg")), before);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Pulsefold.cfg"});
  EXPECT_TRUE(window->modified());  // the edit is still there to save
  EXPECT_TRUE(window->Save());
}

TEST_F(Settings, AKeyIsMadePrivateAndNeverShown) {
  Open();
  const mode_t oldMask = umask(0);  // even a umask that allows everything
  window->makeKey->click();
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
  EXPECT_TRUE(window->keyState->text().startsWith("A ring key is in place"));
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
  EXPECT_FALSE(window->startAtLogin->isChecked());
  window->startAtLogin->setChecked(true);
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
  window->startAtLogin->setChecked(false);
  EXPECT_FALSE(QFile::exists(entry));

  // A configuration pulsefold would not find from the home folder is named in the entry.
  const auto named = LoginEntryText({"--config-dir", "/srv/a ring/$x\\y%"});
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(
      named->contains("\nExec=pulsefold \"--config-dir\" \"/srv/a ring/\\\\$x\\\\\\\\y%%\"\n"))
      << named->toStdString();
  EXPECT_FALSE(LoginEntryText({"a\nb"}).has_value());

  EXPECT_FALSE(ReadDesktopPrefs(Path("pulsefold/desktop.conf").toStdString()).desktopNotices);
  window->desktopNotices->setChecked(true);
  EXPECT_TRUE(ReadDesktopPrefs(Path("pulsefold/desktop.conf").toStdString()).desktopNotices);
}

}  // namespace
}  // namespace pulsefold
