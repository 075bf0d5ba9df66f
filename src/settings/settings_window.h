// pulsefold-settings' window: one field for each value of Pulsefold.cfg, checked as it is
// typed with the reader's own rules, a Save that writes the file through the writer, the ring
// key and the desktop's own settings.
#pragma once

#include <QStringList>
#include <QWidget>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "setup/config.h"
#include "setup/config_writer.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace pulsefold {

struct SettingsPlaces {
  std::string configPath;      // the Pulsefold.cfg to read and write
  std::string loginEntryPath;  // the user's autostart entry; empty: no "Start at login"
  QStringList loginArguments;  // what the login entry passes to pulsefold
  std::string prefsPath;       // the desktop's own settings; empty: none
  std::string home;            // shown as "~" in the paths the window names
};

// This host's addresses as the start-up finds them, for "Find it" and the own-host mark.
struct HostAddresses {
  std::vector<std::uint32_t> resolver, interfaces;
};

// The 8-bit text of the file: nothing when `text` holds a character beyond Latin-1.
std::optional<std::string> ToFileText(const QString& text);

class SettingsWindow : public QWidget {
 public:
  SettingsWindow(SettingsPlaces places, HostAddresses host);

  // Fills the fields from the file (a new file's suggestions where it has none); shows where
  // the reader stops in it and why.
  void Load();
  // Writes the file whole or not at all; false, with the reason shown, when it did not.
  bool Save();

  bool modified() const { return modified_; }
  // The message under a value (or the aliases); empty when the value can be written.
  QString ProblemOf(ConfigValue value) const;
  QString AliasProblem() const;
  // A warning that does not stop a save (a port of 0, this host missing from the list, ...).
  QString WarningOf(ConfigValue value) const;
  // The fields as lines of the file, as Save would write them.
  ConfigDraft Draft() const;

  QLabel* readerStop;     // where the reader stops in the file that was opened, and why
  QLabel* configFile;     // which file this is
  QTableWidget* members;  // address, and the own host's mark
  QPushButton* addMember;
  QPushButton* removeMember;
  QPushButton* memberUp;
  QPushButton* memberDown;
  QPushButton* thisHost;
  QLineEdit* ownAddress;
  QCheckBox* findIt;
  QLineEdit* port;
  QLineEdit* heartbeat;
  QLineEdit* receiveTimeout;
  QCheckBox* showMessage;
  QLineEdit* messageTime;
  QLineEdit* netName;
  QLineEdit* retry;
  QTableWidget* aliases;  // address, alias
  QPushButton* addAlias;
  QPushButton* removeAlias;
  std::array<QLabel*, kConfigValueCount> problems;
  QLabel* aliasProblem;
  QLabel* keyState;
  QPushButton* makeKey;
  QPushButton* useKey;
  QCheckBox* startAtLogin;
  QCheckBox* desktopNotices;
  QLabel* status;
  QPushButton* save;
  QPushButton* closeButton;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct Verdict {
    QString error, warning;
  };
  void Check();
  Verdict CheckMembers() const;
  Verdict CheckOwnAddress() const;
  Verdict CheckValue(ConfigValue value, const QLineEdit* field) const;
  QString CheckAliases() const;
  std::vector<std::string> MemberAddresses() const;
  void Show(ConfigValue value, const Verdict& verdict);
  void MarkOwnHost();
  void Fill(const std::array<std::optional<std::string>, kConfigValueCount>& lines,
            const AliasTable& aliasList);
  void FitContents();
  void AddMemberRow(const QString& address);
  void AddAliasRow(const QString& address, const QString& alias);
  void MoveMember(int by);
  void Edited();
  void Say(const QString& text, bool bad = false);
  void ShowKeyState();
  void OnMakeKey();
  void OnUseKey();
  void OnStartAtLogin(bool on);
  void OnDesktopNotices(bool on);
  bool EnsureFolder();
  QString Shown(const std::string& path) const;

  SettingsPlaces places_;
  HostAddresses host_;
  std::string showMessageText_ = "Y";  // the Show Message line; the box shows whether it is "Y"
  std::array<Verdict, kConfigValueCount> verdicts_;
  QString aliasError_;
  bool modified_ = false;
  bool filling_ = false;  // Load is writing the fields: not an edit
};

}  // namespace pulsefold
