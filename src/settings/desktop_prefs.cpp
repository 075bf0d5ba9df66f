/*
 * Keeps the user's choice of where notices appear in a small INI file, and shortens paths for
 * display. Reading and writing take a path such as DesktopPrefsPath builds; when that is empty,
 * reading gives the defaults and writing fails.
 */
#include "settings/desktop_prefs.h"

#include "folders/user_folders.h"
#include "settings/save_file.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace pulsefold {

namespace {

const QString kNotices = QStringLiteral("notices");
const QString kService = QStringLiteral("service");

}  // namespace

std::string HomeShortened(const std::string& path, const char* home) {
  std::string h = home ? home : "";
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  // An unset, empty, relative or root home shortens nothing.
  if (h.size() < 2 || h[0] != '/') return path;
  if (path == h) return "~";
  // The slash is part of the match: with the home /home/al, /home/al/x becomes ~/x, but /home/alan
  // stays as it is.
  if (path.compare(0, h.size() + 1, h + "/") == 0) return "~" + path.substr(h.size());
  return path;
}

std::string DesktopPrefsPath(const char* xdgConfigHome, const char* home) {
  const std::string folder = UserFolderPath(UserFolder::Config, xdgConfigHome, home);
  return folder.empty() ? folder : folder + "/pulsefold/desktop.conf";
}

DesktopPrefs ReadDesktopPrefs(const std::string& path) {
  DesktopPrefs prefs;
  if (path.empty() || !QFileInfo(QString::fromStdString(path)).isFile()) return prefs;
  const QSettings file(QString::fromStdString(path), QSettings::IniFormat);
  // A missing key, or any value other than "service", means the pop-up.
  prefs.desktopNotices = file.value(kNotices).toString() == kService;
  return prefs;
}

bool WriteDesktopPrefs(const std::string& path, const DesktopPrefs& prefs) {
  if (path.empty()) return false;
  const QString name = QString::fromStdString(path);
  if (!QDir().mkpath(QFileInfo(name).absolutePath())) return false;
  // One value: written as QSettings reads it, whole or not at all.
  const QString text = QStringLiteral("[General]\n") + kNotices + u'=' +
                       (prefs.desktopNotices ? kService : QStringLiteral("pop-up")) + u'\n';
  return WriteWhole(name, text.toUtf8()).isEmpty();
}

}  // namespace pulsefold
