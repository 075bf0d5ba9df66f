/*
 * Keeps "start at login" as a file in the user's autostart folder: the file is there when it is on
 * and gone when it is off. A write builds the text from the packaged entry, puts its own Exec line
 * in place of the packaged one, makes the folder and hands the bytes to WriteWhole. For the write
 * and remove calls an empty optional means success.
 */
#include "settings/login_entry.h"

#include "folders/user_folders.h"
#include "settings/save_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

// The built-in login entry lives in this static library: its resource must be asked for.
static void InitLoginEntryResource() { Q_INIT_RESOURCE(settings); }

namespace pulsefold {

namespace {

// One Exec argument: quoted, with the characters that quoting leaves special escaped, then
// escaped once more as every value of a desktop entry is.
std::optional<QString> ExecArgument(const QString& argument) {
  QString quoted = QStringLiteral("\"");
  for (const QChar c : argument) {
    // A line feed would end the Exec line early, so one control character refuses the whole
    // argument.
    if (c.unicode() < 32 || c.unicode() == 127) return std::nullopt;
    // Together with the doubling below, $ ends as \\$ in the file, and one backslash ends as four.
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    quoted += c;
  }
  quoted += u'"';
  // Runs after the loop, so that the backslashes added there are doubled too.
  quoted.replace(u'\\', QStringLiteral("\\\\"));
  // A lone % would start a field code in an Exec line: a%b is written as a%%b.
  quoted.replace(u'%', QStringLiteral("%%"));
  return quoted;
}

}  // namespace

std::string LoginEntryPath(const char* xdgConfigHome, const char* home) {
  // An empty folder gives an empty path, which WriteLoginEntry refuses and HasLoginEntry answers
  // with false.
  const std::string folder = UserFolderPath(UserFolder::Config, xdgConfigHome, home);
  return folder.empty() ? folder : folder + "/autostart/pulsefold.desktop";
}

std::optional<QString> LoginEntryText(const QStringList& arguments) {
  InitLoginEntryResource();
  QFile packaged(QStringLiteral(":/pulsefold/login.desktop"));
  if (!packaged.open(QIODevice::ReadOnly)) return std::nullopt;
  QString exec = QStringLiteral("Exec=pulsefold");
  for (const QString& a : arguments) {
    const auto quoted = ExecArgument(a);
    if (!quoted) return std::nullopt;
    exec += u' ' + *quoted;
  }
  QStringList lines = QString::fromUtf8(packaged.readAll()).split(u'\n');
  for (QString& line : lines)
    if (line.startsWith(QStringLiteral("Exec="))) line = exec;
  return lines.join(u'\n');
}

bool HasLoginEntry(const std::string& path) {
  return !path.empty() && QFileInfo::exists(QString::fromStdString(path));
}

std::optional<std::string> WriteLoginEntry(const std::string& path, const QStringList& arguments) {
  if (path.empty()) return std::string("there is no home folder to keep a login entry in");
  const auto text = LoginEntryText(arguments);
  if (!text) return std::string("the folder's name cannot stand in a login entry");
  const QString name = QString::fromStdString(path);
  if (!QDir().mkpath(QFileInfo(name).absolutePath()))
    return "cannot make the folder " + QFileInfo(name).absolutePath().toStdString();
  if (const QString why = WriteWhole(name, text->toUtf8()); !why.isEmpty())
    return "cannot write " + path + ": " + why.toStdString();
  return std::nullopt;
}

std::optional<std::string> RemoveLoginEntry(const std::string& path) {
  QFile file(QString::fromStdString(path));
  // A file already gone counts as removed.
  if (!file.exists() || file.remove()) return std::nullopt;
  return "cannot remove " + path + ": " + file.errorString().toStdString();
}

}  // namespace pulsefold
