#include "app/desktop/config_editing.h"

#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/desktop/config_dir.h"
#include "config/config.h"
#include "settings/desktop_prefs.h"
#include "ui/first_run_window.h"

namespace pulsefold {

std::string CurrentFolder() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

std::string ConfigPlace::path() const {
  return (std::filesystem::path(folder) / kConfigFileName).string();
}

ConfigPlace FindConfigPlace(const std::string& configDirOption, const std::string& startFolder,
                            const char* xdgConfigHome, const char* home) {
  ConfigPlace place;
  std::error_code ec;
  place.firstRun = !std::filesystem::exists(std::filesystem::symlink_status(kConfigFileName, ec));
  place.folder = CurrentFolder();
  place.home = home ? home : "";
  auto shown = [&](const std::string& path) {
    return QString::fromStdString(HomeShortened(path, home));
  };
  if (!configDirOption.empty()) {
    place.lookedIn << shown(place.folder);
    return place;
  }
  place.lookedIn << shown(startFolder) + QStringLiteral(" (the folder it was started in)");
  const std::string user = DesktopConfigDir(false, xdgConfigHome, home);
  if (!user.empty() && user != startFolder) place.lookedIn << shown(user);
  if (place.firstRun) place.folder = user.empty() ? startFolder : user;
  return place;
}

std::string SettingsProgram() {
  const QString beside =
      QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("pulsefold-settings"));
  if (QFileInfo(beside).isExecutable()) return beside.toStdString();
  return QStandardPaths::findExecutable(QStringLiteral("pulsefold-settings")).toStdString();
}

std::optional<std::string> OpenSettings(const std::string& configDir) {
  const std::string program = SettingsProgram();
  if (program.empty()) return std::string("pulsefold-settings is not installed");
  // Detached: it outlives this program when that starts again.
  if (!QProcess::startDetached(QString::fromStdString(program),
                               {QStringLiteral("--config-dir"), QString::fromStdString(configDir)}))
    return "cannot start " + program;
  return std::nullopt;
}

ConfigWatch::ConfigWatch(std::string path, std::function<void()> changed, int settleMs)
    : path_(std::move(path)), changed_(std::move(changed)) {
  baseline_ = Read();
  settle_.setSingleShot(true);
  settle_.setInterval(settleMs);
  connect(&settle_, &QTimer::timeout, this, [this] { Look(); });
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { settle_.start(); });
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { settle_.start(); });
  Rewatch();
}

ConfigWatch::Content ConfigWatch::Read() const {
  const ConfigFile file = LoadConfigFile(path_);
  return Content{file.opened, file.bytes};
}

void ConfigWatch::Rewatch() {
  if (!watcher_.files().isEmpty()) watcher_.removePaths(watcher_.files());
  if (!watcher_.directories().isEmpty()) watcher_.removePaths(watcher_.directories());
  const QFileInfo file(QString::fromStdString(path_));
  if (file.exists()) watcher_.addPath(file.absoluteFilePath());
  // The nearest folder on the way to it that exists: a folder made below it shows there.
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(path_, ec).parent_path();
  while (!std::filesystem::is_directory(dir, ec) && dir.has_relative_path())
    dir = dir.parent_path();
  watcher_.addPath(QString::fromStdString(dir.string()));
}

void ConfigWatch::Look() {
  if (told_) return;
  Rewatch();
  const Content now = Read();
  if (now == baseline_) return;
  if (!now.exists) {
    baseline_ = now;  // gone: what comes back is a change again
    return;
  }
  told_ = true;
  watcher_.removePaths(watcher_.files() + watcher_.directories());
  if (changed_) changed_();
}

ConfigEditing::ConfigEditing(ConfigPlace place, bool watch, std::function<void()> startAgain)
    : place_(std::move(place)) {
  if (place_.firstRun || watch)
    watch_ = std::make_unique<ConfigWatch>(place_.path(), std::move(startAgain));
  if (place_.firstRun)
    window_ = std::make_unique<FirstRunWindow>(
        place_.lookedIn,
        QString::fromStdString(
            HomeShortened(place_.path(), place_.home.empty() ? nullptr : place_.home.c_str())),
        [this] { return OpenSettingsWindow(); });
}

ConfigEditing::~ConfigEditing() = default;

void ConfigEditing::ShowFirstRun() {
  if (window_) window_->show();
}

QString ConfigEditing::OpenSettingsWindow() {
  const auto why = OpenSettings(place_.folder);
  return why ? QString::fromStdString(*why) : QString();
}

std::string StartAgain(char** argv, const std::string& startFolder) {
  if (!startFolder.empty() && chdir(startFolder.c_str()) != 0)
    return "cannot go back to " + startFolder + ": " + std::strerror(errno);
  // Nothing this run opened goes over to the next one.
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  // By its own path: the kernel names the process after the file it runs, and through
  // /proc/self/exe that is "exe". The path fails when the file was replaced or removed.
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) execv(self.c_str(), argv);
  execv("/proc/self/exe", argv);
  execvp(argv[0], argv);
  return std::string("cannot start again: ") + std::strerror(errno);
}

void KeepProgramName(const char* argv0) {
  char name[16] = {};  // the kernel's limit, with the terminator
  if (!argv0 || prctl(PR_GET_NAME, name) != 0 || std::strcmp(name, "exe") != 0) return;
  const std::string wanted = std::filesystem::path(argv0).filename().string();
  if (!wanted.empty()) prctl(PR_SET_NAME, wanted.substr(0, sizeof name - 1).c_str());
}

}  // namespace pulsefold
