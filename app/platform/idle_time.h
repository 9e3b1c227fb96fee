#pragma once

#include <optional>

namespace velta::Platform {

// Seconds since the user's last input (keys, pointer, buttons, wheel), or none when the
// desktop cannot tell (no X server, no screen-saver extension).
std::optional<double> idleSeconds();

} // namespace velta::Platform
