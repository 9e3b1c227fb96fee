#pragma once

#include <QString>

#include <functional>

namespace velta {

struct ShortcutCombo;

// Where a person gets a shortcut of the desktop's own that toggles the island, in
// Spanish, to follow "crea … un atajo que ejecute «velta --alternar»".
inline QString desktopShortcutPlaces()
{
    return QString::fromUtf8("en GNOME, Configuración › Teclado › Ver y personalizar atajos › Atajos personalizados; "
                             "en KDE, Preferencias del sistema › Atajos › Añadir nuevo › Orden o script");
}

// Registers one system-wide hot key at a time.
class GlobalHotKeyBackend {
public:
    virtual ~GlobalHotKeyBackend() = default;
    // Replaces any registered hot key by this one; false when the desktop refused it
    // (then no hot key is registered).
    virtual bool registerHotKey(const ShortcutCombo &combo, std::function<void()> handler) = 0;
    virtual void unregister() = 0;
    // For the settings, in Spanish: which way the hot key comes in when that matters, and
    // where it does not reach and what to do instead; empty for a plain key grab that
    // reaches every window.
    virtual QString reach() const { return {}; }
};

} // namespace velta
