// Where the desktop program's windows can go: on Wayland a window cannot place itself, so the
// status pop-up could not slide in at the bottom right of the screen.
#pragma once

namespace pulsefold {

// Decides QT_QPA_PLATFORM before QApplication exists; returns true when notices must go to
// the desktop's notification service instead of the pop-up.
//
// A platform the user chose in QT_QPA_PLATFORM is kept. In a Wayland session (WAYLAND_DISPLAY
// set, or XDG_SESSION_TYPE=wayland) with XWayland there (DISPLAY set), Qt's xcb platform is
// chosen, where the pop-up can place itself; without XWayland the program stays on Wayland and
// the notices go to the notification service.
bool ChoosePlatform();

}  // namespace pulsefold
