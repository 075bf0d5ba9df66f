// What the desktop program does about its configuration beyond reading it: open the settings
// window, notice when the file it reads changes, and start itself again to read it.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pulsefold {

class FirstRunWindow;

// The working folder, for going back to it.
std::string CurrentFolder();

// Where the desktop program's configuration is, once it has gone to the folder it reads.
struct ConfigPlace {
  bool firstRun = false;  // no Pulsefold.cfg in any place it looks
  std::string folder;     // the file's folder; on the first run, where the settings write it
  QStringList lookedIn;   // the folders it looked in, the home folder written "~"
  std::string home;       // for showing paths
  std::string path() const;
};
// `configDirOption` is --config-dir as given, `startFolder` where the program started.
ConfigPlace FindConfigPlace(const std::string& configDirOption, const std::string& startFolder,
                            const char* xdgConfigHome, const char* home);

// pulsefold-settings beside this program, else the one on PATH; empty when there is none.
std::string SettingsProgram();

// Starts pulsefold-settings for `configDir`, detached; returns why it could not.
std::optional<std::string> OpenSettings(const std::string& configDir);

// Tells once when the file at `path` comes to hold other bytes than when the watch began:
// made, replaced or written. The file and the folders above it need not exist yet. Changes
// are taken once the file has been quiet for a moment, so a file being written is not read
// half done.
class ConfigWatch : public QObject {
 public:
  ConfigWatch(std::string path, std::function<void()> changed, int settleMs = 300);

 private:
  struct Content {
    bool exists = false;
    std::string bytes;
    bool operator==(const Content&) const = default;
  };
  Content Read() const;
  void Rewatch();
  void Look();

  std::string path_;
  std::function<void()> changed_;
  Content baseline_;
  QFileSystemWatcher watcher_;
  QTimer settle_;
  bool told_ = false;
};

// The first run's window and the settings window for the desktop program: on the first run,
// and with "Settings" in the menu, a change to Pulsefold.cfg calls `startAgain`.
class ConfigEditing {
 public:
  ConfigEditing(ConfigPlace place, bool watch, std::function<void()> startAgain);
  ~ConfigEditing();
  // After the start-up: the first run's window.
  void ShowFirstRun();
  // Opens the settings window for the configuration; returns why it could not.
  QString OpenSettingsWindow();
  FirstRunWindow* firstRunWindow() const { return window_.get(); }

 private:
  ConfigPlace place_;
  std::unique_ptr<ConfigWatch> watch_;
  std::unique_ptr<FirstRunWindow> window_;
};

// Runs this program again in place, with the same arguments, in the folder it was started
// in, under its own name. Returns (with why) only when that fails.
std::string StartAgain(char** argv, const std::string& startFolder);

// A program started again through /proc/self/exe (its file was replaced meanwhile) is called
// "exe" in ps, pgrep and ss: this gives it back the name of `argv0`. Early in main.
void KeepProgramName(const char* argv0);

}  // namespace pulsefold
