// pulsefold's steps, in the order its main takes them: the files it reads, found from where it
// started, the key, and the node behind its windows run until "Exit" or a stop signal.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/command_line/command_line.h"
#include "app/desktop/config_editing.h"
#include "auth/key.h"
#include "ring/ports.h"
#include "settings/desktop_prefs.h"

class QApplication;

namespace pulsefold {

namespace auth {
enum class CheckStatus;
}  // namespace auth

class DesktopNotifier;
class HostNode;
class TMainForm;
class TOfflineForm;
struct ReloadOutcome;

// --key-file as given, absolute from where the program started; "" without one.
std::string GivenKeyFile(const Options& options);

// The start-up reads Pulsefold.cfg from the working directory: --config-dir, else the folder
// the desktop program looks in. The exit status when --config-dir cannot be entered.
std::optional<int> EnterConfigFolder(const Options& options);

// What the program reads, found once it is in the configuration's folder.
struct DesktopFiles {
  ConfigPlace place;
  std::string configPath;
  DesktopPrefs prefs;
  bool keyGiven = false;
  std::string keyPath;  // a key beside Pulsefold.cfg (or the one given) makes a keyed ring
};
DesktopFiles FindDesktopFiles(const Options& options, const std::string& startFolder,
                              const std::string& givenKey);

// The key as the start-up and each change of the files read it.
auth::KeyLoad ReadDesktopKey(const DesktopFiles& files);

// The node behind the windows, made again only where a reload in place cannot do: a start that
// had no configuration or failed, or a ring key that comes or goes.
class DesktopRun {
 public:
  DesktopRun(TMainForm& mainForm, TOfflineForm& offlineForm, const Options& options,
             const DesktopFiles& files, auth::KeyLoad& key, bool noticesToService);
  ~DesktopRun();
  // Runs the event loop; returns its exit status.
  int Exec(QApplication& app);

 private:
  void ShowNotice(Color color, const std::string& text);
  void StartNode(int delayMs);
  void ReportDrop(const std::string& sender, auth::CheckStatus reason);
  void Started();
  void Failed(const std::string& message);
  void FilesChanged();
  void Reloaded(const ReloadOutcome& outcome);
  void Say(const std::string& line);
  void OpenSettingsWindow();

  TMainForm& mainForm_;
  TOfflineForm& offlineForm_;
  const Options& options_;
  const DesktopFiles& files_;
  auth::KeyLoad& key_;
  std::unique_ptr<HostNode> net_;
  enum class Run { Starting, Running, Failed } run_ = Run::Starting;
  bool configured_ = false;  // the running node's start-up read a Pulsefold.cfg
  bool finished_ = false;    // the start-up's last steps (tray icon, window hidden) ran
  std::unique_ptr<ConfigEditing> editing_;
  std::unique_ptr<DesktopNotifier> notifier_;
};

}  // namespace pulsefold
