// Where the desktop programs (pulsefold, pulsefold-settings) look for Pulsefold.cfg when no
// --config-dir is given.
#pragma once

#include <string>

namespace pulsefold {

// The folder the desktop program reads Pulsefold.cfg from when none is given: the working
// directory when it holds one, else $XDG_CONFIG_HOME/pulsefold (an absolute XDG_CONFIG_HOME),
// else ~/.config/pulsefold. Empty means the working directory.
std::string DesktopConfigDir(bool workingDirHasConfig, const char* xdgConfigHome, const char* home);

}  // namespace pulsefold
