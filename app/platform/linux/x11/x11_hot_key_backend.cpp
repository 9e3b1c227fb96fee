#include "platform/linux/x11/x11_hot_key_backend.h"

#include "platform/linux/x11/x11_support.h"
#include "platform/log.h"
#include "platform/key_codes.h"
#include "platform/shortcut_combo.h"
#include "platform/window_system.h"

#include <QGuiApplication>
#include <QTimer>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xcbext.h>

#include <sys/uio.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace velta {

X11HotKeyBackend::X11HotKeyBackend()
{
    m_connection = X11::connection();
    if (m_connection) {
        const xcb_setup_t *setup = xcb_get_setup(m_connection);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        m_root = it.data ? it.data->root : 0;
        static const char xkb[] = "XKEYBOARD";
        X11::Reply<xcb_query_extension_reply_t> extension(
            xcb_query_extension_reply(m_connection, xcb_query_extension(m_connection, sizeof xkb - 1, xkb), nullptr),
            &std::free);
        if (extension && extension->present) {
            m_xkbEvent = extension->first_event;
            m_xkbOpcode = extension->major_opcode;
        }
        qGuiApp->installNativeEventFilter(this);
    }
    if (!m_connection)
        qCWarning(lcShortcut) << "no X11 display: the global shortcut is not available";
}

X11HotKeyBackend::~X11HotKeyBackend()
{
    unregister();
    if (m_connection && qGuiApp)
        qGuiApp->removeNativeEventFilter(this);
}

std::uint16_t X11HotKeyBackend::numLockMask() const
{
    std::uint16_t mask = XCB_MOD_MASK_2;
    std::unique_ptr<xcb_key_symbols_t, decltype(&xcb_key_symbols_free)> symbols(xcb_key_symbols_alloc(m_connection),
                                                                               &xcb_key_symbols_free);
    std::unique_ptr<xcb_keycode_t, decltype(&std::free)> numLock(xcb_key_symbols_get_keycode(symbols.get(), XK_Num_Lock),
                                                                 &std::free);
    std::unique_ptr<xcb_get_modifier_mapping_reply_t, decltype(&std::free)> map(
        xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr), &std::free);
    if (!numLock || !map)
        return mask;
    const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(map.get());
    int perModifier = map->keycodes_per_modifier;
    for (int m = 0; m < 8; ++m)
        for (int k = 0; k < perModifier; ++k)
            for (const xcb_keycode_t *n = numLock.get(); *n != XCB_NO_SYMBOL; ++n)
                if (codes[m * perModifier + k] == *n)
                    return std::uint16_t(1 << m);
    return mask;
}

bool X11HotKeyBackend::registerHotKey(const ShortcutCombo &combo, std::function<void()> handler)
{
    unregister();
    if (!m_connection)
        return false;
    const KeyCodeEntry *entry = KeyCodes::byKeyCode(combo.keyCode);
    if (!entry)
        return false;

    std::uint16_t mods = 0;
    if (combo.carbonModifiers & KeyCodes::controlMask)
        mods |= XCB_MOD_MASK_CONTROL;
    if (combo.carbonModifiers & KeyCodes::optionMask)
        mods |= XCB_MOD_MASK_1;
    if (combo.carbonModifiers & KeyCodes::shiftMask)
        mods |= XCB_MOD_MASK_SHIFT;
    if (combo.carbonModifiers & KeyCodes::commandMask)
        mods |= XCB_MOD_MASK_4;

    std::unique_ptr<xcb_key_symbols_t, decltype(&xcb_key_symbols_free)> symbols(xcb_key_symbols_alloc(m_connection),
                                                                               &xcb_key_symbols_free);
    std::unique_ptr<xcb_keycode_t, decltype(&std::free)> keycodes(
        xcb_key_symbols_get_keycode(symbols.get(), entry->keysym), &std::free);
    if (!keycodes || *keycodes == XCB_NO_SYMBOL)
        return false;

    std::uint16_t numLock = numLockMask();
    const std::uint16_t variants[] = {0, XCB_MOD_MASK_LOCK, numLock, std::uint16_t(XCB_MOD_MASK_LOCK | numLock)};
    for (const xcb_keycode_t *code = keycodes.get(); *code != XCB_NO_SYMBOL; ++code) {
        m_keycodes.append(*code);
        for (std::uint16_t extra : variants) {
            std::uint16_t m = mods | extra;
            // owner_events off: while the grab is active every key event goes to the root,
            // also when one of our own windows has the focus (it would take them otherwise).
            xcb_void_cookie_t cookie = xcb_grab_key_checked(m_connection, 0, m_root, m, *code, XCB_GRAB_MODE_ASYNC,
                                                            XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t *error = xcb_request_check(m_connection, cookie)) {
                // BadAccess: another client holds this combination.
                qCWarning(lcShortcut) << "grab refused, X error" << error->error_code;
                std::free(error);
                unregister();
                return false;
            }
            m_grabs.append({*code, m});
        }
    }
    m_modifiers = mods;
    m_handler = std::move(handler);
    m_combo = combo;
    return true;
}

void X11HotKeyBackend::unregister()
{
    if (m_connection) {
        for (const Grab &g : std::as_const(m_grabs))
            xcb_ungrab_key(m_connection, g.keycode, m_root, g.modifiers);
        xcb_flush(m_connection);
    }
    m_grabs.clear();
    m_keycodes.clear();
    m_handler = nullptr;
    m_down = false;
}

QString X11HotKeyBackend::reach() const
{
    // XWayland hands an X client no keys meant for a Wayland window.
    if (!Platform::onXWayland())
        return {};
    return QString::fromUtf8("En esta sesión Wayland el atajo solo llega a Velta mientras una ventana X11 tiene el "
                             "foco. Para usarlo desde cualquier programa, crea en los ajustes de teclado de tu "
                             "escritorio un atajo que ejecute «velta --alternar»: ") +
           desktopShortcutPlaces() + u'.';
}

bool X11HotKeyBackend::isMappingChange(const void *message) const
{
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    const std::uint8_t type = event->response_type & ~0x80;
    if (type == XCB_MAPPING_NOTIFY)
        return reinterpret_cast<const xcb_mapping_notify_event_t *>(event)->request == XCB_MAPPING_KEYBOARD;
    // XKB's events share one code; the second byte names them: 0 a new keyboard, 1 a new map.
    return m_xkbEvent != 0 && type == m_xkbEvent && (event->pad0 == 0 || event->pad0 == 1);
}

void X11HotKeyBackend::regrab()
{
    m_regrabPending = false;
    if (m_grabs.isEmpty() || !m_handler)
        return;
    std::function<void()> handler = m_handler;
    if (!registerHotKey(m_combo, std::move(handler)))
        qCWarning(lcShortcut) << "the shortcut could not be grabbed again after a keyboard mapping change";
}

std::uint32_t X11HotKeyBackend::repeatGap() const
{
    // X's own default delay where XKB does not tell.
    std::uint32_t delay = 660;
    if (m_xkbOpcode != 0) {
        // XkbGetControls on the core keyboard, by hand: Qt's connection already speaks
        // XKB, and its request library is not otherwise needed.
        struct {
            std::uint8_t major;
            std::uint8_t minor;
            std::uint16_t length;
            std::uint16_t deviceSpec;
            std::uint16_t pad;
        } request{m_xkbOpcode, 6, 2, 0x100, 0};
        // xcb keeps the two parts before the request's for itself.
        iovec parts[3] = {{}, {}, {&request, sizeof request}};
        const xcb_protocol_request_t protocol{1, nullptr, 0, 0};
        const unsigned sequence =
            xcb_send_request(m_connection, XCB_REQUEST_CHECKED | XCB_REQUEST_RAW, parts + 2, &protocol);
        xcb_generic_error_t *error = nullptr;
        std::unique_ptr<std::uint8_t, decltype(&std::free)> reply(
            sequence ? static_cast<std::uint8_t *>(xcb_wait_for_reply(m_connection, sequence, &error)) : nullptr,
            &std::free);
        std::free(error);
        // The repeat delay is the reply's CARD16 at byte 20 (in the client's byte order).
        if (reply && reply.get()[0] == 1) {
            std::uint16_t replied = 0;
            std::memcpy(&replied, reply.get() + 20, sizeof replied);
            if (replied > 0)
                delay = replied;
        }
    }
    return delay + 150;
}

bool X11HotKeyBackend::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t" || m_grabs.isEmpty())
        return false;
    auto *event = static_cast<xcb_generic_event_t *>(message);
    if (isMappingChange(event)) {
        // A new map comes as a burst of events; grab once after it.
        if (!m_regrabPending) {
            m_regrabPending = true;
            QTimer::singleShot(0, &m_guard, [this] { regrab(); });
        }
        return false; // Qt reads the new map too
    }
    std::uint8_t type = event->response_type & ~0x80;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return false;
    auto *key = reinterpret_cast<xcb_key_press_event_t *>(event);
    if (!m_keycodes.contains(key->detail))
        return false;
    // The modifiers are often let go first, so a release counts whatever they are, and
    // wherever it went: a missed release would swallow the next press.
    if (type == XCB_KEY_RELEASE) {
        m_down = false;
        return key->event == m_root;
    }
    if (key->event != m_root)
        return false;
    const std::uint16_t relevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
    if ((key->state & relevant) != m_modifiers)
        return false;
    // X's millisecond clock wraps; the difference does not mind.
    const bool repeat = m_down && std::uint32_t(key->time - m_lastPress) <= m_repeatGap;
    m_lastPress = key->time;
    if (repeat)
        return true;
    m_down = true;
    // Asked at each press that toggles: the person may have changed it meanwhile.
    m_repeatGap = repeatGap();
    if (m_handler) {
        // Copy: the handler may register another shortcut, replacing m_handler.
        std::function<void()> handler = m_handler;
        handler();
    }
    return true;
}

} // namespace velta
