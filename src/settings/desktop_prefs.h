// The desktop program's own settings that Pulsefold.cfg, the same on every member, does not
// hold: a small file in the user's configuration folder, written by pulsefold-settings and
// read by pulsefold when it starts.
#pragma once

#include <string>

namespace pulsefold {

struct DesktopPrefs {
  bool desktopNotices = false;  // notices to the notification service, not the pop-up
};

// `path` with the home folder written "~", as people read it.
std::string HomeShortened(const std::string& path, const char* home);

// desktop.conf in the user's configuration folder's pulsefold/.
std::string DesktopPrefsPath(const char* xdgConfigHome, const char* home);

// A missing or unreadable file gives the defaults.
DesktopPrefs ReadDesktopPrefs(const std::string& path);
// Replaces the file whole; false when it cannot be written.
bool WriteDesktopPrefs(const std::string& path, const DesktopPrefs& prefs);

}  // namespace pulsefold
