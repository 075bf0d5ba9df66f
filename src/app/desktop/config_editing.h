// What the desktop program does about its configuration beyond reading it: open the settings
// window, and notice when the file it reads or its key file changes, so that it reads them
// again in place.
#pragma once

#include <QByteArray>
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

// Tells each time the file at `path` comes to hold other bytes than when it was last told (or
// the watch began): made, replaced or written; not when it goes. The file and the folders
// above it need not exist yet. Changes are taken once the file has been quiet for a moment,
// so a file being written is not read half done. It keeps a digest, not the bytes: a key
// file's key stays out of its memory.
class ConfigWatch : public QObject {
 public:
  ConfigWatch(std::string path, std::function<void()> changed, int settleMs = 300);

 private:
  struct Content {
    bool exists = false;
    QByteArray digest;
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
};

// The first run's window and the settings window for the desktop program: a change to
// Pulsefold.cfg or to the key file `keyPath` calls `changed`. Once Pulsefold.cfg is there, the
// first run's window goes.
class ConfigEditing {
 public:
  ConfigEditing(ConfigPlace place, const std::string& keyPath, std::function<void()> changed);
  ~ConfigEditing();
  // After the start-up: the first run's window, while there is no Pulsefold.cfg.
  void ShowFirstRun();
  // Opens the settings window for the configuration; returns why it could not.
  QString OpenSettingsWindow();
  FirstRunWindow* firstRunWindow() const { return window_.get(); }

 private:
  ConfigPlace place_;
  std::function<void()> changed_;
  std::unique_ptr<ConfigWatch> watch_, keyWatch_;
  std::unique_ptr<FirstRunWindow> window_;
};

}  // namespace pulsefold
