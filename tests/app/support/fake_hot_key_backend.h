/*
 * Keeps at most one hot key in memory, with the action that press() runs in place of a real key
 * press.
 */
#pragma once

#include "platform/hot_key_backend.h"
#include "platform/shortcut_combo.h"

#include <QList>

#include <optional>

namespace velta::test {

// Records registrations; refuses the combinations listed in `refused`.
class FakeHotKeyBackend final : public GlobalHotKeyBackend {
public:
    bool registerHotKey(const ShortcutCombo &combo, std::function<void()> action) override
    {
        // The old registration goes first, so a refused combination leaves none behind; the
        // attempt is recorded either way.
        unregister();
        attempts.append(combo);
        if (refused.contains(combo))
            return false;
        registered = combo;
        handler = std::move(action);
        // Called last, so the callback already sees the new registration and may call press().
        if (onRegister)
            onRegister(combo);
        return true;
    }
    void unregister() override
    {
        registered.reset();
        handler = nullptr;
    }
    void press()
    {
        if (handler)
            handler();
    }

    QList<ShortcutCombo> refused;
    QList<ShortcutCombo> attempts;
    std::optional<ShortcutCombo> registered;
    std::function<void()> handler;
    std::function<void(const ShortcutCombo &)> onRegister;
};

} // namespace velta::test
