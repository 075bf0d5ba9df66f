// pulsefold-settings' window: the fields of Pulsefold.cfg on pages, laid out from the field
// rules of SettingsModel and checked as they are typed with the reader's own rules, a Save
// that writes the file whole, and on a page of its own what is applied at once: the ring key,
// the login entry and the desktop's own settings. It fits an 800 x 600 screen and works from
// the keyboard alone: Tab leaves the tables, Enter saves, Esc closes. Its widgets are its own;
// tests find them by their object names (the value's name for a field).
#pragma once

#include <QStringList>
#include <QWidget>
#include <initializer_list>
#include <memory>
#include <string>

#include "settings/settings_model.h"

class QLabel;
class QPushButton;
class QTableWidget;
class QVBoxLayout;

namespace pulsefold {

struct SettingsPlaces {
  std::string configPath;      // the Pulsefold.cfg to read and write
  std::string loginEntryPath;  // the user's autostart entry; empty: no "Start at login"
  QStringList loginArguments;  // what the login entry passes to pulsefold
  std::string prefsPath;       // the desktop's own settings; empty: none
  std::string home;            // shown as "~" in the paths the window names
};

class SettingsWindow : public QWidget {
 public:
  SettingsWindow(SettingsPlaces places, HostAddresses host);
  ~SettingsWindow() override;

  // Fills the fields from the file (a new file's suggestions where it has none); shows where
  // the reader stops in it and why.
  void Load();
  // Writes the file whole or not at all; false, with the reason shown, when it did not.
  bool Save();

  bool modified() const { return modified_; }
  // The draft as typed and the verdicts on it.
  const SettingsDraft& draft() const { return draft_; }
  const Verdicts& verdicts() const { return verdicts_; }
  // The fields as lines of the file, as Save would write them.
  ConfigDraft Draft() const { return model_.ToFile(draft_); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct Ui;
  void Build();
  void BuildPages(QVBoxLayout* top);
  void BuildValue(const FieldRule& rule);
  void BuildDesktopPage();
  // A table under its label on `page`, `buttons` beside it and its message under it.
  QTableWidget* TableBlock(int page, const QString& label, const QString& name,
                           const QStringList& headers, QLabel* message,
                           std::initializer_list<QPushButton*> buttons);
  void AddShortcut(const QString& label, int page, QWidget* focus);
  void TurnPage(int by);
  void AddRow(QTableWidget* table, const QStringList& cells, int editColumn);
  void MoveMember(int by);
  void Connect();
  void Edited();
  void Check();
  void Show();
  void Say(const QString& text, bool bad = false);
  void ShowKeyState(const QString& advice = QString());
  void OnMakeKey();
  void OnUseKey();
  void OnReplaceKey();
  void OnStartAtLogin(bool on);
  void OnDesktopNotices(bool on);
  bool EnsureFolder();
  QString Shown(const std::string& path) const;

  SettingsPlaces places_;
  SettingsModel model_;
  SettingsDraft draft_;
  Verdicts verdicts_;
  std::unique_ptr<Ui> ui_;
  bool modified_ = false;
  bool filling_ = false;  // Load is writing the fields: not an edit
  bool sized_ = false;
};

}  // namespace pulsefold
