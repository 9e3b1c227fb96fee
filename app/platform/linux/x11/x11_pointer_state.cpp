/*
 * Asks the X server for the pointer anew on each call, at the cost of one blocking round trip, and
 * falls back to Qt when there is no connection or no reply.
 */
#include "platform/linux/x11/x11_pointer_state.h"

#include "platform/linux/x11/x11_support.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>

namespace velta {

namespace {

struct Pointer {
    QPoint position; // device pixels
    // Holds the modifier keys as well as the buttons, so test single bits.
    quint16 mask;
};

std::optional<Pointer> query()
{
    xcb_connection_t *c = X11::connection();
    if (!c)
        return std::nullopt;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    X11::Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr), &std::free);
    if (!reply)
        return std::nullopt;
    return Pointer{{reply->root_x, reply->root_y}, reply->mask};
}

} // namespace

QPointF X11PointerState::position() const
{
    if (std::optional<Pointer> p = query()) {
        // The server counts in device pixels: 300 at ratio 1.5 gives 200. Without a primary screen
        // the ratio is 1.
        const qreal dpr = qGuiApp->primaryScreen() ? qGuiApp->primaryScreen()->devicePixelRatio() : 1.0;
        return QPointF(p->position) / dpr;
    }
    return QCursor::pos();
}

bool X11PointerState::leftButtonDown() const
{
    if (std::optional<Pointer> p = query())
        return p->mask & XCB_BUTTON_MASK_1;
    return QGuiApplication::mouseButtons() & Qt::LeftButton;
}

} // namespace velta
