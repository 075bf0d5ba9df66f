/*
 * Finds the desktop's configuration, opens the settings program on it and reports when its content
 * changes. FindConfigPlace decides the folder and whether this is a first run; ConfigEditing then
 * holds one ConfigWatch for the configuration and one for the key file, and a first-run window if
 * needed. File system events only start a timer; when it runs out, the content is compared with
 * the last one seen.
 */
#include "app/desktop/config_editing.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <filesystem>

#include "app/desktop/config_dir.h"
#include "config/config.h"
#include "settings/desktop_prefs.h"
#include "ui/first_run_window.h"

namespace pulsefold {

std::string CurrentFolder() {
  std::error_code ec;
  // With an error code, current_path returns an empty path on failure instead of throwing.
  return std::filesystem::current_path(ec).string();
}

std::string ConfigPlace::path() const {
  return (std::filesystem::path(folder) / kConfigFileName).string();
}

ConfigPlace FindConfigPlace(const std::string& configDirOption, const std::string& startFolder,
                            const char* xdgConfigHome, const char* home) {
  ConfigPlace place;
  std::error_code ec;
  // Looks in the working directory, since the name is relative. symlink_status does not follow
  // links, so a link to a missing file still counts as a configuration and not as a first run.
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
  // On a first run the new file belongs in the user's folder, or in the start folder when there is
  // none. Otherwise the working directory set above stays.
  if (place.firstRun) place.folder = user.empty() ? startFolder : user;
  return place;
}

// Prefers the copy beside the running program over one on the PATH, so that both come from the
// same installation; empty when neither exists.
std::string SettingsProgram() {
  const QString beside =
      QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("pulsefold-settings"));
  if (QFileInfo(beside).isExecutable()) return beside.toStdString();
  return QStandardPaths::findExecutable(QStringLiteral("pulsefold-settings")).toStdString();
}

std::optional<std::string> OpenSettings(const std::string& configDir) {
  const std::string program = SettingsProgram();
  if (program.empty()) return std::string("pulsefold-settings is not installed");
  // Detached: it outlives this program.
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
  // Starting a running timer restarts it, so a burst of events leads to one Look, settleMs after
  // the last of them.
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { settle_.start(); });
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { settle_.start(); });
  Rewatch();
}

// A file that cannot be opened gives the same Content as a missing one.
ConfigWatch::Content ConfigWatch::Read() const {
  QFile file(QString::fromStdString(path_));
  if (!file.open(QIODevice::ReadOnly)) return Content{};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&file);
  return Content{true, hash.result()};
}

// Done anew at each look, because QFileSystemWatcher drops a file that is removed or replaced by a
// rename.
void ConfigWatch::Rewatch() {
  if (!watcher_.files().isEmpty()) watcher_.removePaths(watcher_.files());
  if (!watcher_.directories().isEmpty()) watcher_.removePaths(watcher_.directories());
  const QFileInfo file(QString::fromStdString(path_));
  if (file.exists()) watcher_.addPath(file.absoluteFilePath());
  // The nearest folder on the way to it that exists: a folder made below it shows there.
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(path_, ec).parent_path();
  // With /home/a/.config/pulsefold missing, this climbs to /home/a/.config; it stops at the root
  // at the latest.
  while (!std::filesystem::is_directory(dir, ec) && dir.has_relative_path())
    dir = dir.parent_path();
  watcher_.addPath(QString::fromStdString(dir.string()));
}

void ConfigWatch::Look() {
  // Watches before reading, so a change made after the read still raises an event.
  Rewatch();
  const Content now = Read();
  if (now == baseline_) return;
  baseline_ = now;  // gone: what comes back is a change again
  // A removed file changes the baseline but is not reported.
  if (now.exists && changed_) changed_();
}

ConfigEditing::ConfigEditing(ConfigPlace place, const std::string& keyPath,
                             std::function<void()> changed)
    : place_(std::move(place)), changed_(std::move(changed)) {
  watch_ = std::make_unique<ConfigWatch>(place_.path(), [this] {
    window_.reset();  // the first run is over
    if (changed_) changed_();
  });
  keyWatch_ = std::make_unique<ConfigWatch>(keyPath, [this] {
    if (changed_) changed_();
  });
  if (place_.firstRun)
    window_ = std::make_unique<FirstRunWindow>(
        place_.lookedIn,
        QString::fromStdString(
            HomeShortened(place_.path(), place_.home.empty() ? nullptr : place_.home.c_str())),
        [this] { return OpenSettingsWindow(); });
}

// Defined here, where FirstRunWindow is a complete type, as deleting the window requires.
ConfigEditing::~ConfigEditing() = default;

void ConfigEditing::ShowFirstRun() {
  if (window_) window_->show();
}

QString ConfigEditing::OpenSettingsWindow() {
  const auto why = OpenSettings(place_.folder);
  // An empty string means that the settings program was started.
  return why ? QString::fromStdString(*why) : QString();
}

}  // namespace pulsefold
