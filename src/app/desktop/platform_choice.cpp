#include "app/desktop/platform_choice.h"

#include <cstdlib>
#include <string_view>

namespace pulsefold {

namespace {

std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// Qt takes a list "a;b" and uses the first platform that loads; with a Wayland compositor
// there, a list that starts with wayland ends on Wayland.
bool NamesWayland(std::string_view platforms) {
  const std::string_view first = platforms.substr(0, platforms.find(';'));
  return first.substr(0, 7) == "wayland";
}

}  // namespace

bool ChoosePlatform() {
  const bool wayland = !Env("WAYLAND_DISPLAY").empty() || Env("XDG_SESSION_TYPE") == "wayland";
  const std::string_view chosen = Env("QT_QPA_PLATFORM");
  if (!chosen.empty()) return wayland && NamesWayland(chosen);
  if (!wayland) return false;
  if (!Env("DISPLAY").empty()) {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return false;
  }
  return true;
}

}  // namespace pulsefold
