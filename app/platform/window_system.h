#pragma once

namespace velta::Platform {

// Called before the application object exists. The island needs X11 (stacking above
// every window, a key grab, pointer crossings); in a Wayland session Qt would pick its
// Wayland platform, so unless the user named one (QT_QPA_PLATFORM, -platform) Velta
// asks for X11, which the session serves through XWayland.
void preferX11(int argc, char *argv[]);

// Called before the application object exists, which would abort without a display:
// false when the window system Qt is to use has no display to connect to (no DISPLAY,
// or its server does not answer). A platform without a display of its own (offscreen)
// counts as available.
bool displayAvailable(int argc, char *argv[]);

// The X server is a Wayland compositor's XWayland: it keeps no idle time, cannot read
// the screen, and sees the pointer only while it is over an X window. Asked once.
bool onXWayland();

// Logs, once, which window system Velta runs on when it is not plain X11.
void logWindowSystem();

} // namespace velta::Platform
