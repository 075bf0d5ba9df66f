/*
 * Finds the desktop program's files and key, then runs the node behind the windows until the event
 * loop ends. The key path has to be made absolute before the working folder changes, and the files
 * are looked for after that. DesktopRun starts a node, and a change of the files leads either to a
 * reload inside it or to a new node in its place. The outcome comes back through Started, Failed
 * or Reloaded, which tell the windows and the log. Work that would destroy or re-enter the node
 * from its own callback is put off to the event loop.
 */
#include "app/desktop/desktop_run.h"

#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include "app/desktop/config_dir.h"
#include "app/desktop/desktop_notify.h"
#include "app/node/host_node.h"
#include "app/node/node_reload.h"
#include "auth/datagram_guard.h"
#include "config/config.h"
#include "folders/user_folders.h"
#include "net/wire_text.h"
#include "ring/ring_node.h"
#include "ui/main_form.h"
#include "ui/notice_queue.h"
#include "ui/offline_form.h"

namespace pulsefold {

// A relative path is joined to the current folder, so this must run before EnterConfigFolder:
// ring.key given in /home/u becomes /home/u/ring.key.
std::string GivenKeyFile(const Options& options) {
  std::error_code ignored;
  return options.keyFile.empty() ? std::string()
                                 : std::filesystem::absolute(options.keyFile, ignored).string();
}

// Only a folder the user named ends the program, with status 2. One found by search that cannot be
// entered is reported, and the program goes on from the folder it is in.
std::optional<int> EnterConfigFolder(const Options& options) {
  if (!options.configDir.empty()) {
    if (chdir(options.configDir.c_str()) != 0) {
      std::fprintf(stderr, "pulsefold: cannot use --config-dir %s: %s\n", options.configDir.c_str(),
                   std::strerror(errno));
      return 2;
    }
  } else {
    std::error_code ec;
    const std::string dir = DesktopConfigDir(std::filesystem::exists(kConfigFileName, ec),
                                             XdgHome(UserFolder::Config), std::getenv("HOME"));
    // A folder that does not exist is passed over silently, since before the first configuration
    // there may be none.
    if (!dir.empty() && std::filesystem::is_directory(dir, ec) && chdir(dir.c_str()) != 0)
      std::fprintf(stderr, "pulsefold: cannot use %s: %s\n", dir.c_str(), std::strerror(errno));
  }
  return std::nullopt;
}

DesktopFiles FindDesktopFiles(const Options& options, const std::string& startFolder,
                              const std::string& givenKey) {
  const char* xdg = XdgHome(UserFolder::Config);
  const char* home = std::getenv("HOME");
  DesktopFiles files;
  files.place = FindConfigPlace(options.configDir, startFolder, xdg, home);
  files.configPath = files.place.path();
  files.prefs = ReadDesktopPrefs(DesktopPrefsPath(xdg, home));
  files.keyGiven = !givenKey.empty();
  files.keyPath = givenKey.empty() ? auth::KeyFileBeside(files.configPath) : givenKey;
  return files;
}

// An exception becomes the Error status, so the start-up and FilesChanged handle one kind of
// failure and nothing is thrown into the event loop.
auth::KeyLoad ReadDesktopKey(const DesktopFiles& files) {
  auth::KeyLoad key;
  try {
    key = auth::LoadKeyFile(files.keyPath, files.keyGiven);
  } catch (const std::exception& e) {
    key.status = auth::KeyLoad::Status::Error;
    key.message = e.what();
  }
  return key;
}

// Keeps references to its arguments, which must outlive it; `key` is also written when changed
// files start a new node. Without an available service no sink is set and the pop-up stays in use.
DesktopRun::DesktopRun(TMainForm& mainForm, TOfflineForm& offlineForm, const Options& options,
                       const DesktopFiles& files, auth::KeyLoad& key, bool noticesToService)
    : mainForm_(mainForm), offlineForm_(offlineForm), options_(options), files_(files), key_(key) {
  if (noticesToService) notifier_ = std::make_unique<DesktopNotifier>();
  if (notifier_ && notifier_->Available())
    mainForm_.SetNoticeSink(
        [this](Color color, const std::string& text) { ShowNotice(color, text); });
}

DesktopRun::~DesktopRun() = default;

int DesktopRun::Exec(QApplication& app) {
  // Made before the node starts, because StartNode can reach Failed at once, and that shows the
  // first run's window through it.
  editing_ =
      std::make_unique<ConfigEditing>(files_.place, files_.keyPath, [this] { FilesChanged(); });
  if (options_.settingsMenu) mainForm_.AddSettingsItem([this] { OpenSettingsWindow(); });
  StartNode(HostNode::kDesktopStartupMs);
  const int status = app.exec();

  // The sink and both windows refer to the node, so they let go before it is destroyed. The file
  // watches go before it too, so that no change calls FilesChanged without a node.
  mainForm_.SetNoticeSink({});
  mainForm_.Attach(nullptr);
  offlineForm_.Attach(nullptr);
  editing_.reset();
  net_.reset();
  return status;
}

// A text that names no host serves as its own subject, so it replaces only an earlier notice with
// the same words.
void DesktopRun::ShowNotice(Color color, const std::string& text) {
  const NodeState& s = net_->node().state();
  if (s.ShowMessage != "Y") return;
  notifier_->Notify(color, QStringLiteral("Pulsefold [") + FromWire(s.NetName) + u']',
                    FromWire(text), s.MessageTime, FromWire(NoticeHost(text).value_or(text)));
}

// The old node is destroyed before the new one is made, so the two never hold the endpoints
// together; the windows are detached first because they point into it.
void DesktopRun::StartNode(int delayMs) {
  mainForm_.Attach(nullptr);
  offlineForm_.Attach(nullptr);
  net_.reset();
  net_ = std::make_unique<HostNode>(
      mainForm_, nullptr, key_.key ? &*key_.key : nullptr,
      [](const std::string& line) { std::fprintf(stderr, "pulsefold: %s\n", line.c_str()); },
      key_.alsoOpens ? &*key_.alsoOpens : nullptr);
  HostNode& node = *net_;
  node.SetUnicast(options_.unicast);
  node.SetConfigPath(files_.configPath);  // a reload's refusal names the file
  node.ReportDrops(
      [this](const std::string& sender, auth::CheckStatus reason) { ReportDrop(sender, reason); });
  // The window keeps the network layer's message; standard error names what is wrong.
  node.ReportProblems([](HostNode::Problem, const std::string& line) {
    std::fprintf(stderr, "pulsefold: %s\n", line.c_str());
  });
  ConfigFile file = LoadConfigFile(files_.configPath);
  // Read before `file` is moved away. While it is false, FilesChanged makes a new node instead of
  // reloading this one.
  configured_ = file.opened;
  node.UseConfig(std::move(file));
  mainForm_.Attach(&node.node());
  offlineForm_.Attach(&node.node().state());
  run_ = Run::Starting;
  // A key file that cannot be used stops here, before Start, so the node does not join the ring
  // without its key. The windows are attached already, and the next change of the files tries
  // again with a new node.
  if (key_.status == auth::KeyLoad::Status::Error) {
    Failed(key_.message);
    return;
  }
  node.Start([this] { Started(); }, [this](const std::string& message) { Failed(message); },
             delayMs);
}

// A keyed node among peers without the key sees only hosts go offline: the System Log, where
// the user looks, says why, once per peer and reason (as standard error does).
void DesktopRun::ReportDrop(const std::string& sender, auth::CheckStatus reason) {
  std::fprintf(stderr, "pulsefold: %s\n", auth::ReportText(sender, reason).c_str());
  // The line is made now, while the node that reported is there. The timer looks net_ up again,
  // since that node may be replaced or gone by then.
  const std::string line = IgnoredPeerLine(net_->node().state().AliasList, sender, reason);
  // After the call that checked the datagram: nothing enters the core from inside it.
  QTimer::singleShot(0, &mainForm_, [this, line] {
    if (net_) net_->node().NoteInLog(line);
  });
}

void DesktopRun::Started() {
  run_ = Run::Running;
  // FinishStartup runs once per program: a node started again later does not repeat it.
  if (!std::exchange(finished_, true)) mainForm_.FinishStartup();
  mainForm_.ConfigurationTaken();
  if (editing_) editing_->ShowFirstRun();
}

// As when the endpoints cannot be opened: the window stays with the message, no ring.
void DesktopRun::Failed(const std::string& message) {
  run_ = Run::Failed;
  mainForm_.ShowStartupError(message);
  if (editing_) editing_->ShowFirstRun();
}

// The files changed: taken in place by the running node; what cannot be taken changes nothing
// and the System Log says why.
void DesktopRun::FilesChanged() {
  auth::KeyLoad newKey = ReadDesktopKey(files_);
  // Compares presence, not content: a first key on an unkeyed ring (false, then true) needs a new
  // node, while one key replaced by another (true, true) is reloaded. An unreadable key file does
  // not count as the key going.
  const bool keyComesOrGoes = newKey.status != auth::KeyLoad::Status::Error &&
                              newKey.key.has_value() != key_.key.has_value();
  if (run_ == Run::Running && configured_ && !keyComesOrGoes) {
    ReloadFiles(*net_, files_.configPath, key_.key.has_value(), std::move(newKey), {},
                [this](const ReloadOutcome& outcome) { Reloaded(outcome); });
    return;
  }
  // Started again in place; a holder of the token hands it on first. After the node's own
  // call: it is not destroyed from inside it.
  const auto again = [this, newKey = std::make_shared<auth::KeyLoad>(std::move(newKey))] {
    // The new key is stored only here, just before the node that uses it is made.
    QTimer::singleShot(0, &mainForm_, [this, newKey] {
      key_ = std::move(*newKey);
      std::fprintf(stderr, "pulsefold: starting the node again with %s\n",
                   files_.configPath.c_str());
      StartNode(0);
    });
  };
  // Only a running node is asked to stop first; a starting or failed one is replaced without a
  // hand-over.
  if (run_ == Run::Running)
    net_->Stop(again);
  else
    again();
}

// The two files can fare differently: the configuration may be taken while the key is not, so the
// key's note comes on top of the success.
void DesktopRun::Reloaded(const ReloadOutcome& outcome) {
  if (outcome.refused) {
    Say("Not taken: " + *outcome.refused + "; running on as before");
    return;
  }
  std::fprintf(stderr, "pulsefold: reloaded %s\n", files_.configPath.c_str());
  mainForm_.ConfigurationTaken();
  if (outcome.keyNote) Say("Key not taken: " + *outcome.keyNote);
}

// Needs a node; both uses are in Reloaded, which the running node's reload calls.
void DesktopRun::Say(const std::string& line) {
  std::fprintf(stderr, "pulsefold: %s\n", line.c_str());
  net_->node().NoteInLog(line);
}

void DesktopRun::OpenSettingsWindow() {
  if (const QString why = editing_->OpenSettingsWindow(); !why.isEmpty())
    mainForm_.ShowStartupError("The settings window cannot be opened: " + why.toStdString());
}

}  // namespace pulsefold
