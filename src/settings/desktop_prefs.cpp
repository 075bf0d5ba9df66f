#include "settings/desktop_prefs.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace pulsefold {

namespace {

const QString kNotices = QStringLiteral("notices");
const QString kService = QStringLiteral("service");

}  // namespace

std::string DesktopPrefsPath(const char* xdgConfigHome, const char* home) {
  if (xdgConfigHome && xdgConfigHome[0] == '/')
    return std::string(xdgConfigHome) + "/pulsefold/desktop.conf";
  if (home && home[0]) return std::string(home) + "/.config/pulsefold/desktop.conf";
  return {};
}

DesktopPrefs ReadDesktopPrefs(const std::string& path) {
  DesktopPrefs prefs;
  if (path.empty() || !QFileInfo(QString::fromStdString(path)).isFile()) return prefs;
  const QSettings file(QString::fromStdString(path), QSettings::IniFormat);
  prefs.desktopNotices = file.value(kNotices).toString() == kService;
  return prefs;
}

bool WriteDesktopPrefs(const std::string& path, const DesktopPrefs& prefs) {
  if (path.empty()) return false;
  const QString name = QString::fromStdString(path);
  if (!QDir().mkpath(QFileInfo(name).absolutePath())) return false;
  // QSettings replaces the file through a temporary one.
  QSettings file(name, QSettings::IniFormat);
  file.setValue(kNotices, prefs.desktopNotices ? kService : QStringLiteral("pop-up"));
  file.sync();
  return file.status() == QSettings::NoError;
}

}  // namespace pulsefold
