#include "app/desktop/config_dir.h"

namespace pulsefold {

std::string DesktopConfigDir(bool workingDirHasConfig, const char* xdgConfigHome,
                             const char* home) {
  if (workingDirHasConfig) return {};
  if (xdgConfigHome && xdgConfigHome[0] == '/') return std::string(xdgConfigHome) + "/pulsefold";
  if (home && home[0]) return std::string(home) + "/.config/pulsefold";
  return {};
}

}  // namespace pulsefold
