#pragma once

#include <QtGlobal>

#include <optional>

namespace velta::Platform {

// The window that has the user's attention: the desktop's active window
// (_NET_ACTIVE_WINDOW), or the window holding the keyboard focus where no window
// manager keeps one. None when the desktop cannot tell.
std::optional<quint32> activeWindow();

// Gives `window` back the user's attention: asks the window manager, or moves the
// keyboard focus itself when there is none. A window that has gone away is ignored.
void activateWindow(quint32 window);

} // namespace velta::Platform
