#include "folders/user_folders.h"

#include <cstdlib>

namespace pulsefold {

std::string UserFolderPath(UserFolder folder, const char* xdgHome, const char* home) {
  if (xdgHome && xdgHome[0] == '/') return xdgHome;
  if (!home || home[0] != '/') return {};
  return std::string(home) + (folder == UserFolder::Config ? "/.config" : "/.local/state");
}

const char* XdgHome(UserFolder folder) {
  return std::getenv(folder == UserFolder::Config ? "XDG_CONFIG_HOME" : "XDG_STATE_HOME");
}

std::string UserFolderPath(UserFolder folder) {
  return UserFolderPath(folder, XdgHome(folder), std::getenv("HOME"));
}

}  // namespace pulsefold
