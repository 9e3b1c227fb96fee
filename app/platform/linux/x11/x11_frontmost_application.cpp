/*
 * Names the application in front by following a chain: the root's active window, that window's
 * process id, then the process's entries under /proc. The desktop entry recorded at launch is
 * preferred, and the file name of the executable is the fallback. A broken link in the chain
 * before that gives no name.
 */
#include "platform/pasteboard.h"

#include "platform/linux/x11/x11_support.h"

#include <QFile>
#include <QFileInfo>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace velta::Platform {

namespace {

// The type must match the property's own: on a mismatch X returns no value, and the length check
// turns that into nothing.
std::optional<uint32_t> cardinal(xcb_connection_t *c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    if (property == XCB_ATOM_NONE)
        return std::nullopt;
    X11::Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1), nullptr), &std::free);
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4)
        return std::nullopt;
    return *static_cast<uint32_t *>(xcb_get_property_value(r.get()));
}

// The desktop entry a launcher recorded in the process's environment, without ".desktop".
std::optional<QString> launchedDesktopEntry(uint32_t pid)
{
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!environ.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The read is capped at 256 KiB; variables beyond that are not looked at.
    const QByteArray all = environ.read(256 * 1024);
    for (const QByteArray &line : all.split('\0')) {
        for (const char *name : {"GIO_LAUNCHED_DESKTOP_FILE=", "BAMF_DESKTOP_FILE_HINT="}) {
            if (line.startsWith(name)) {
                // "/usr/share/applications/editor.desktop" becomes "editor.desktop", and dropping
                // the 8 characters of the suffix leaves "editor". An empty result lets the search
                // go on.
                QString base = QFileInfo(QFile::decodeName(line.mid(qsizetype(std::strlen(name))))).fileName();
                if (base.endsWith(QStringLiteral(".desktop")))
                    base.chop(8);
                if (!base.isEmpty())
                    return base;
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> frontmostApplication()
{
    xcb_connection_t *c = X11::connection();
    if (!c)
        return std::nullopt;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen)
        return std::nullopt;
    auto window = cardinal(c, screen->root, X11::atom(c, "_NET_ACTIVE_WINDOW", true), XCB_ATOM_WINDOW);
    if (!window || *window == XCB_WINDOW_NONE)
        return std::nullopt;
    auto pid = cardinal(c, *window, X11::atom(c, "_NET_WM_PID", true), XCB_ATOM_CARDINAL);
    if (!pid || *pid == 0)
        return std::nullopt;
    if (auto entry = launchedDesktopEntry(*pid))
        return entry;
    // The link's target is empty when it cannot be read, as with another user's process.
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(*pid)).symLinkTarget();
    if (!exe.isEmpty())
        return QFileInfo(exe).fileName();
    return std::nullopt;
}

} // namespace velta::Platform
