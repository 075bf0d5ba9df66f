/*
 * Chooses the desktop's configuration folder; an empty user folder is passed on as empty, never
 * turned into "/pulsefold" at the root.
 */
#include "app/desktop/config_dir.h"

#include "folders/user_folders.h"

namespace pulsefold {

std::string DesktopConfigDir(bool workingDirHasConfig, const char* xdgConfigHome,
                             const char* home) {
  if (workingDirHasConfig) return {};
  const std::string folder = UserFolderPath(UserFolder::Config, xdgConfigHome, home);
  return folder.empty() ? folder : folder + "/pulsefold";
}

}  // namespace pulsefold
