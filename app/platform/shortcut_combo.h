#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

class QKeyEvent;

namespace velta {

// A global shortcut: a key code and a modifier mask (control 0x1000, option 0x800,
// shift 0x200, command 0x100). Stored as the JSON {"keyCode": …, "carbonModifiers": …}.
struct ShortcutCombo {
    std::uint32_t keyCode = 49;
    std::uint32_t carbonModifiers = 0x800;

    static ShortcutCombo defaultCombo() { return {49, 0x800}; }

    // "Ctrl+", "Alt+", "Mayús+", "Super+" in that order, then the key's name ("tecla N"
    // for others): "Alt+Espacio".
    QString label() const;

    // Whether the combination may be grabbed: a key of the table with Ctrl, Alt or Super
    // held (Shift may come along) and no other modifier bits.
    bool isUsable() const;

    // From a key press; none for a release, a key we cannot grab, or a key without
    // control, option (Alt) or command (Super): shift alone is refused.
    static std::optional<ShortcutCombo> fromKeyEvent(const QKeyEvent &event);

    QByteArray toJson() const;
    static std::optional<ShortcutCombo> fromJson(const QByteArray &json);

    bool operator==(const ShortcutCombo &) const = default;
};

} // namespace velta
