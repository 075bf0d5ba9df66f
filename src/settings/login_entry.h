// "Start at login": the user's XDG autostart entry for pulsefold, made from the login entry
// that the package installs.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

namespace pulsefold {

// $XDG_CONFIG_HOME/autostart/pulsefold.desktop (an absolute XDG_CONFIG_HOME), else
// ~/.config/autostart/pulsefold.desktop; empty when neither can be told.
std::string LoginEntryPath(const char* xdgConfigHome, const char* home);

// The packaged login entry (built in), with `arguments` after "pulsefold" on its Exec line,
// quoted as desktop entries quote them; nothing when an argument cannot stand there.
std::optional<QString> LoginEntryText(const QStringList& arguments);

bool HasLoginEntry(const std::string& path);
// Both return why they could not.
std::optional<std::string> WriteLoginEntry(const std::string& path, const QStringList& arguments);
std::optional<std::string> RemoveLoginEntry(const std::string& path);

}  // namespace pulsefold
