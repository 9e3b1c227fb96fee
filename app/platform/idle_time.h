#pragma once

#include <optional>

namespace velta::Platform {

// Seconds since the user's last input (keys, pointer, buttons, wheel), or none when the
// desktop cannot tell (no X server, no screen-saver extension, no desktop service) or
// has not answered yet. Never waits: a desktop service's answer may be one call old.
std::optional<double> idleSeconds();

// False once the desktop was found to tell no idle time at all (XWayland without an
// idle service on the session bus); logged once. True while that is still being asked.
bool idleTimeKnown();

} // namespace velta::Platform
