/*
 * Runs ChoosePlatform over a table of desktop sessions and checks both of its results: the value
 * returned and what it leaves in QT_QPA_PLATFORM. The input is the process environment, which the
 * cases share, so the fixture saves and clears four variables before the test and puts them back
 * after it. Each case clears them again, sets its own values, makes the call and reads the
 * variable back.
 */
#include "app/desktop/platform_choice.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace pulsefold {
namespace {

// The position in this list ties a variable to its saved value: saved_[i] belongs to kVars[i], so
// both arrays need the same length.
constexpr std::array<const char*, 4> kVars = {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DISPLAY",
                                              "QT_QPA_PLATFORM"};

// Saves the session variables and restores them, so that cases start from what they set.
class PlatformEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < kVars.size(); ++i) {
      const char* v = std::getenv(kVars[i]);
      // The text is copied before unsetenv, because the pointer from getenv may not outlive a
      // change to the environment.
      if (v) saved_[i] = v;
      unsetenv(kVars[i]);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < kVars.size(); ++i) {
      // An empty optional means the variable was not set. A variable set to an empty text is
      // restored as such, not removed.
      if (saved_[i])
        setenv(kVars[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kVars[i]);
    }
  }
  static void Set(const char* name, const char* value) {
    // A null value leaves the variable unset, while "" sets it to an empty text; the table has
    // cases for both.
    if (value) setenv(name, value, 1);
  }

 private:
  std::array<std::optional<std::string>, 4> saved_;
};

struct Session {
  const char* what;
  const char* waylandDisplay;  // nullptr: not set
  const char* sessionType;
  const char* display;
  const char* chosen;    // QT_QPA_PLATFORM before
  const char* platform;  // QT_QPA_PLATFORM after (nullptr: still not set)
  bool notifyService;
};

TEST_F(PlatformEnv, ChoosesXWaylandOrNotificationServiceAndKeepsTheUsersChoice) {
  // In a Wayland session without a choice by the user, a non-empty DISPLAY leads to xcb and false,
  // a missing or empty one to true with the variable left alone. With a choice, the variable stays
  // as it is and the first entry of a list decides: "wayland;xcb" gives true, "xcb;wayland" false.
  const Session cases[] = {
      {"X11 session", nullptr, "x11", ":0", nullptr, nullptr, false},
      {"no session variables at all", nullptr, nullptr, nullptr, nullptr, nullptr, false},
      {"text console", nullptr, "tty", nullptr, nullptr, nullptr, false},
      {"Wayland with XWayland", "wayland-0", "wayland", ":0", nullptr, "xcb", false},
      {"Wayland socket, no session type", "wayland-0", nullptr, ":1", nullptr, "xcb", false},
      {"session type alone names Wayland", nullptr, "wayland", ":0", nullptr, "xcb", false},
      {"Wayland without XWayland", "wayland-0", "wayland", nullptr, nullptr, nullptr, true},
      {"empty DISPLAY is no XWayland", "wayland-0", "wayland", "", nullptr, nullptr, true},
      {"empty WAYLAND_DISPLAY in X11", "", "x11", ":0", nullptr, nullptr, false},
      {"empty choice is no choice", "wayland-0", "wayland", ":0", "", "xcb", false},
      {"user chose Wayland", "wayland-0", "wayland", ":0", "wayland", "wayland", true},
      {"user chose a Wayland-first list", "wayland-0", "wayland", ":0", "wayland;xcb",
       "wayland;xcb", true},
      {"user chose wayland-egl", "wayland-0", nullptr, nullptr, "wayland-egl", "wayland-egl", true},
      {"user chose xcb first", "wayland-0", "wayland", ":0", "xcb;wayland", "xcb;wayland", false},
      {"user chose xcb without XWayland", "wayland-0", "wayland", nullptr, "xcb", "xcb", false},
      {"user chose offscreen", "wayland-0", "wayland", nullptr, "offscreen", "offscreen", false},
      {"Wayland chosen outside a Wayland session", nullptr, "x11", ":0", "wayland", "wayland",
       false},
  };
  for (const Session& c : cases) {
    SCOPED_TRACE(c.what);
    // ChoosePlatform may have set QT_QPA_PLATFORM in the case before; left there, its xcb would
    // look like the user's choice in this one.
    for (const char* name : kVars) unsetenv(name);
    Set("WAYLAND_DISPLAY", c.waylandDisplay);
    Set("XDG_SESSION_TYPE", c.sessionType);
    Set("DISPLAY", c.display);
    Set("QT_QPA_PLATFORM", c.chosen);

    EXPECT_EQ(ChoosePlatform(), c.notifyService);
    const char* after = std::getenv("QT_QPA_PLATFORM");
    if (c.platform) {
      // A fatal failure here also skips the cases that follow.
      ASSERT_NE(after, nullptr);
      EXPECT_STREQ(after, c.platform);
    } else {
      EXPECT_TRUE(after == nullptr || *after == '\0') << after;
    }
  }
}

}  // namespace
}  // namespace pulsefold
