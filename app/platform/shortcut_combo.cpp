/*
 * Turns a shortcut into its visible label and its stored JSON, and builds one from a key press or
 * from that JSON. Both the label and the checks go through the KeyCodes table. fromKeyEvent()
 * passes its result through isUsable(), while fromJson() checks only the form of the numbers, so a
 * stored combination has to be asked isUsable() separately.
 */
#include "platform/shortcut_combo.h"

#include "platform/key_codes.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>

#include <cmath>

namespace velta {

QString ShortcutCombo::label() const
{
    QString text;
    if (carbonModifiers & KeyCodes::controlMask)
        text += QStringLiteral("Ctrl+");
    if (carbonModifiers & KeyCodes::optionMask)
        text += QStringLiteral("Alt+");
    if (carbonModifiers & KeyCodes::shiftMask)
        text += QString::fromUtf8("Mayús+");
    if (carbonModifiers & KeyCodes::commandMask)
        text += QStringLiteral("Super+");
    // A code outside the table, or an entry without a name, still gets a label: code 200 without
    // an entry and with Alt reads "Alt+tecla 200".
    const KeyCodeEntry *entry = KeyCodes::byKeyCode(keyCode);
    if (entry && entry->name)
        return text + QString::fromUtf16(entry->name);
    return text + QStringLiteral("tecla ") + QString::number(keyCode);
}

std::optional<ShortcutCombo> ShortcutCombo::fromKeyEvent(const QKeyEvent &event)
{
    if (event.type() != QEvent::KeyPress)
        return std::nullopt;
    std::uint32_t mask = 0;
    Qt::KeyboardModifiers mods = event.modifiers();
    if (mods & Qt::ControlModifier)
        mask |= KeyCodes::controlMask;
    if (mods & Qt::AltModifier)
        mask |= KeyCodes::optionMask;
    if (mods & Qt::ShiftModifier)
        mask |= KeyCodes::shiftMask;
    if (mods & Qt::MetaModifier)
        mask |= KeyCodes::commandMask;
    // Keys outside the table cannot be stored in a form every version reads.
    const KeyCodeEntry *entry = KeyCodes::byQtKey(event.key());
    if (!entry)
        return std::nullopt;
    ShortcutCombo combo{entry->keyCode, mask};
    if (!combo.isUsable())
        return std::nullopt;
    return combo;
}

bool ShortcutCombo::isUsable() const
{
    // Option with shift, 0xA00, passes: no bit falls outside the known ones, and 0x800 remains
    // once shift is taken off. Shift alone, 0x200, leaves 0 and is refused, as is an empty mask.
    constexpr std::uint32_t known =
        KeyCodes::controlMask | KeyCodes::optionMask | KeyCodes::shiftMask | KeyCodes::commandMask;
    // Shift alone only changes what a key types: a global shortcut needs Ctrl, Alt or
    // Super, or it would take a key away from every other program.
    if ((carbonModifiers & ~known) != 0 || (carbonModifiers & ~KeyCodes::shiftMask) == 0)
        return false;
    return KeyCodes::byKeyCode(keyCode) != nullptr;
}

QByteArray ShortcutCombo::toJson() const
{
    // QJsonValue has no unsigned constructor; qint64 holds the whole 32-bit range without turning
    // negative.
    QJsonObject object{{QStringLiteral("keyCode"), qint64(keyCode)}, {QStringLiteral("carbonModifiers"), qint64(carbonModifiers)}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<ShortcutCombo> ShortcutCombo::fromJson(const QByteArray &json)
{
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    auto field = [&](const char *name) -> std::optional<std::uint32_t> {
        QJsonValue v = document.object().value(QLatin1String(name));
        if (!v.isDouble())
            return std::nullopt;
        double d = v.toDouble();
        // JSON numbers arrive as doubles, and converting one outside the target's range is
        // undefined, so this comes before the cast: 49 passes, while 49.5, -1 and 4294967296 are
        // refused.
        if (d != std::trunc(d) || d < 0 || d > 4294967295.0)
            return std::nullopt;
        return std::uint32_t(d);
    };
    std::optional<std::uint32_t> code = field("keyCode");
    std::optional<std::uint32_t> mods = field("carbonModifiers");
    if (!code || !mods)
        return std::nullopt;
    return ShortcutCombo{*code, *mods};
}

} // namespace velta
