/*
 * Steers Qt towards X11 before it starts and tells afterwards which window system it runs on.
 * preferX11 and displayAvailable work from the environment and the arguments, and preferX11 has to
 * run before the QGuiApplication is built, because Qt picks its platform then. onXWayland and
 * logWindowSystem ask the running application, so they belong after that point.
 */
#include "platform/window_system.h"

#include "platform/linux/x11/x11_support.h"
#include "platform/log.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

#include <cstring>

namespace velta::Platform {

void preferX11(int argc, char *argv[])
{
    // An explicit choice of platform wins, and without DISPLAY there is no X server to prefer.
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || qEnvironmentVariableIsEmpty("DISPLAY"))
        return;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return;
    qputenv("QT_QPA_PLATFORM", "xcb");
}

bool displayAvailable(int argc, char *argv[])
{
    QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    QByteArray display = qgetenv("DISPLAY");
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        // Arguments override the environment and a later one overrides an earlier one. A trailing
        // "-platform" with no value is passed over.
        if (std::strcmp(argv[i], "-platform") == 0 && hasValue)
            platform = argv[i + 1];
        else if (std::strncmp(argv[i], "-platform=", 10) == 0)
            platform = argv[i] + 10;
        else if (std::strcmp(argv[i], "-display") == 0 && hasValue)
            display = argv[i + 1];
    }
    // "xcb:wayland" tries both; any other platform (offscreen, wayland) is Qt's to try.
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return true;
    // Without a display name only a Wayland session with no platform chosen counts as available;
    // "xcb" with an empty DISPLAY gives false.
    if (display.isEmpty())
        return platform.isEmpty() && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    // xcb_connect returns an object even when it fails, so the error is asked for separately and
    // the disconnect is due either way.
    xcb_connection_t *c = xcb_connect(display.constData(), nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
}

bool onXWayland()
{
    // Worked out on the first call and kept for the process, so that call must come once the
    // application exists; earlier, false would stick.
    static const bool xwayland = [] {
        xcb_connection_t *c = X11::connection();
        if (!c)
            return false;
        // Newer XWayland servers announce an extension of that name; all of them name
        // their RandR outputs "XWAYLAND<n>", which Qt takes as the screens' names.
        static const char name[] = "XWAYLAND";
        X11::Reply<xcb_query_extension_reply_t> reply(
            xcb_query_extension_reply(c, xcb_query_extension(c, sizeof name - 1, name), nullptr), &std::free);
        if (reply && reply->present)
            return true;
        const QList<QScreen *> screens = QGuiApplication::screens();
        return std::any_of(screens.begin(), screens.end(),
                           [](const QScreen *s) { return s->name().startsWith(QLatin1String(name)); });
    }();
    return xwayland;
}

void logWindowSystem()
{
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        qCInfo(lcApp) << "running on" << QGuiApplication::platformName() << "rather than X11: the island may not work";
    else if (onXWayland())
        qCInfo(lcApp) << "running on XWayland in a Wayland session";
}

} // namespace velta::Platform
