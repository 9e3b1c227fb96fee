#pragma once

#include "platform/hot_key_backend.h"

#include <QAbstractNativeEventFilter>
#include <QList>
#include <QObject>

#include "platform/shortcut_combo.h"

#include <cstdint>

struct xcb_connection_t;

namespace velta {

// A passive grab of the key on the X root window (also with Caps Lock and Num Lock
// held, which would otherwise defeat it). Presses arrive through Qt's event stream;
// auto-repeat is ignored, so holding the keys toggles once. A release may never come
// (a Wayland surface took the keyboard, a compositor passed XWayland the press only):
// a press is a repeat only while presses keep coming at the keyboard's repeat pace, so
// every real press toggles. A change of the keyboard mapping (core MappingNotify or
// XKB's map news) grabs the key again under its new code.
class X11HotKeyBackend final : public GlobalHotKeyBackend, public QAbstractNativeEventFilter {
public:
    X11HotKeyBackend();
    ~X11HotKeyBackend() override;

    bool registerHotKey(const ShortcutCombo &combo, std::function<void()> handler) override;
    void unregister() override;
    QString reach() const override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    struct Grab {
        std::uint8_t keycode;
        std::uint16_t modifiers;
    };

    std::uint16_t numLockMask() const;
    bool isMappingChange(const void *event) const;
    // The longest gap between two presses of a held key, in ms: the keyboard's repeat
    // delay, with room for a late one.
    std::uint32_t repeatGap() const;
    void regrab();

    xcb_connection_t *m_connection = nullptr;
    std::uint32_t m_root = 0;
    QList<Grab> m_grabs;
    std::uint16_t m_modifiers = 0;
    QList<std::uint8_t> m_keycodes;
    std::function<void()> m_handler;
    bool m_down = false;
    // The X server's time of the key's last press, repeats included.
    std::uint32_t m_lastPress = 0;
    std::uint32_t m_repeatGap = 0;
    ShortcutCombo m_combo;
    std::uint8_t m_xkbEvent = 0; // XKB's first event code; 0 without the extension
    std::uint8_t m_xkbOpcode = 0; // XKB's requests; 0 without the extension
    bool m_regrabPending = false;
    QObject m_guard; // dies with the backend, and with it a pending regrab
};

} // namespace velta
