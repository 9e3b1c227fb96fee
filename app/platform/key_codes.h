#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace velta {

// Shortcuts are stored with the key positions and modifier masks of the format we
// have always written (ANSI key codes, Carbon-style masks), so stored shortcuts keep
// working; this one table translates them to X11 keysyms and Qt keys.
struct KeyCodeEntry {
    std::uint32_t keyCode; // stored key code
    std::uint32_t keysym;  // X11 keysym
    int qtKey;             // Qt::Key
    const char16_t *name;  // label name, or null for keys labelled "tecla N"
};

namespace KeyCodes {

inline constexpr std::uint32_t controlMask = 0x1000;
inline constexpr std::uint32_t optionMask = 0x800;
inline constexpr std::uint32_t shiftMask = 0x200;
inline constexpr std::uint32_t commandMask = 0x100;

const KeyCodeEntry *byKeyCode(std::uint32_t keyCode);
const KeyCodeEntry *byQtKey(int qtKey);

} // namespace KeyCodes

} // namespace velta
