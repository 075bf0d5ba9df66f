// The user's folders as the XDG base directory rules name them: the one place that reads
// their variables and turns them into paths.
#pragma once

#include <string>

namespace pulsefold {

enum class UserFolder {
  Config,  // $XDG_CONFIG_HOME, else ~/.config
  State,   // $XDG_STATE_HOME, else ~/.local/state
};

// `xdgHome` (the folder's variable) when it is absolute, else its place under `home` when
// that is absolute; empty when neither can be told. Relative values are ignored, as the rules
// say: the programs change their working directory.
std::string UserFolderPath(UserFolder folder, const char* xdgHome, const char* home);

// The folder's variable from the environment: XDG_CONFIG_HOME or XDG_STATE_HOME (null when
// unset).
const char* XdgHome(UserFolder folder);

// The folder from the environment (its variable and HOME).
std::string UserFolderPath(UserFolder folder);

}  // namespace pulsefold
