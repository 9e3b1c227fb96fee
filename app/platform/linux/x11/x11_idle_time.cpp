/*
 * Tells how long the user has been idle, from the first source that can say. With the screen saver
 * extension the X server is asked directly. Without it the compositor's idle protocol comes first
 * and the session bus second, both created on first need and kept from then on. idleSeconds()
 * gives a reading, and idleTimeKnown() says whether a source can be counted on.
 */
#include "platform/idle_time.h"

#include "platform/linux/dbus/dbus_idle_time.h"
#include "platform/linux/wayland/wayland_idle_time.h"
#include "platform/linux/x11/x11_support.h"

#include <QCoreApplication>

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace velta::Platform {

namespace {

bool hasScreenSaverExtension(xcb_connection_t *connection)
{
    // Asked once: later calls get the first answer whatever connection they pass. The reply
    // belongs to xcb's cache and must not be freed.
    static const bool present = [connection] {
        const xcb_query_extension_reply_t *extension = xcb_get_extension_data(connection, &xcb_screensaver_id);
        return extension && extension->present;
    }();
    return present;
}

bool xServerKeepsIdleTime()
{
    // No connection counts as yes, so neither fallback is started then.
    return !X11::connection() || hasScreenSaverExtension(X11::connection());
}

// Where the X server keeps no idle time (XWayland), the compositor may tell it through
// an idle protocol (Plasma, sway) ...
WaylandIdleTime *compositorIdleTime()
{
    if (xServerKeepsIdleTime())
        return nullptr;
    // If create() gives nothing, that null is kept and creation is not tried again.
    static WaylandIdleTime *source = WaylandIdleTime::create(QCoreApplication::instance()).release();
    return source;
}

bool compositorTells(const WaylandIdleTime *compositor)
{
    return compositor && (compositor->source() == WaylandIdleTime::Source::extIdleNotifier ||
                          compositor->source() == WaylandIdleTime::Source::kwinIdle);
}

// ... or the desktop over the session bus (GNOME).
DBusIdleTime *desktopIdleTime()
{
    if (xServerKeepsIdleTime())
        return nullptr;
    static auto *source = new DBusIdleTime(QDBusConnection::sessionBus(), QCoreApplication::instance());
    return source;
}

} // namespace

std::optional<double> idleSeconds()
{
    xcb_connection_t *connection = X11::connection();
    if (!connection)
        return std::nullopt;
    if (WaylandIdleTime *compositor = compositorIdleTime()) {
        if (compositorTells(compositor))
            return compositor->seconds();
        // The compositor may still answer, so the desktop source is not started yet.
        if (compositor->source() == WaylandIdleTime::Source::probing)
            return std::nullopt;
    }
    // Null exactly when the server has the extension, so the query below runs only with it.
    if (DBusIdleTime *desktop = desktopIdleTime())
        return desktop->seconds();
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return std::nullopt;
    X11::Reply<xcb_screensaver_query_info_reply_t> info(
        xcb_screensaver_query_info_reply(connection, xcb_screensaver_query_info(connection, screen->root), nullptr),
        &std::free);
    if (!info)
        return std::nullopt;
    return info->ms_since_user_input / 1000.0;
}

bool idleTimeKnown()
{
    if (WaylandIdleTime *compositor = compositorIdleTime()) {
        if (compositorTells(compositor) || compositor->source() == WaylandIdleTime::Source::probing)
            return true;
    }
    DBusIdleTime *desktop = desktopIdleTime();
    return !desktop || desktop->source() != DBusIdleTime::Source::none;
}

} // namespace velta::Platform
