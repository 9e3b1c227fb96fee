/*
 * Limits where a window takes pointer input, tells whether a compositing manager runs, and moves
 * the keyboard focus to a window and back. Each function fetches Qt's own connection first and,
 * without one, does nothing or answers false or 0. takeKeyboard and returnKeyboard form a pair:
 * the caller keeps what the first returns and hands it to the second.
 */
#include "platform/window_shape.h"

#include "platform/linux/x11/x11_support.h"

#include <QWindow>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace velta::WindowShape {

void setInputRegion(QWindow &window, const QRegion &region)
{
    xcb_connection_t *c = X11::connection();
    if (!c)
        return;
    const qreal dpr = window.devicePixelRatio();
    std::vector<xcb_rectangle_t> rects;
    for (const QRect &r : region) {
        // QRect's right and bottom lie inside the rectangle, so the far edge is scaled as right +
        // 1 and then stepped back. Neighbours therefore round to a common edge: at a ratio of 1.5,
        // 0 to 2 becomes 0 to 4 and 3 to 5 becomes 5 to 8.
        const QRect d(QPoint(qRound(r.left() * dpr), qRound(r.top() * dpr)),
                      QPoint(qRound((r.right() + 1) * dpr) - 1, qRound((r.bottom() + 1) * dpr) - 1));
        rects.push_back({qint16(d.x()), qint16(d.y()), quint16(d.width()), quint16(d.height())});
    }
    // SET replaces the whole input shape, so an empty region leaves the window no pointer input at
    // all.
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         xcb_window_t(window.winId()), 0, 0, quint32(rects.size()), rects.data());
    xcb_flush(c);
}

bool compositing()
{
    xcb_connection_t *c = X11::connection();
    if (!c)
        return false;
    const xcb_atom_t manager = X11::atom(c, "_NET_WM_CM_S0", true);
    if (manager == XCB_NONE)
        return false;
    X11::Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager), nullptr), &std::free);
    return owner && owner->owner != XCB_NONE;
}

quintptr takeKeyboard(QWindow &window)
{
    xcb_connection_t *c = X11::connection();
    if (!c)
        return 0;
    // Asked before the focus moves; afterwards the answer would be this window itself.
    X11::Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr),
                                                  &std::free);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, xcb_window_t(window.winId()), XCB_CURRENT_TIME);
    xcb_flush(c);
    return focus ? focus->focus : 0;
}

void returnKeyboard(QWindow &window, quintptr previous)
{
    xcb_connection_t *c = X11::connection();
    if (!c)
        return;
    X11::Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr),
                                                  &std::free);
    if (!focus || focus->focus != xcb_window_t(window.winId()))
        return; // someone else took it meanwhile
    // The window that had it may be gone by now; then the focus follows the pointer.
    const xcb_window_t to = previous ? xcb_window_t(previous) : xcb_window_t(XCB_INPUT_FOCUS_POINTER_ROOT);
    // The checked request waits for the server's verdict, so an error for a vanished window is
    // handled here.
    if (xcb_generic_error_t *error = xcb_request_check(
            c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_POINTER_ROOT, to, XCB_CURRENT_TIME))) {
        std::free(error);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
    }
    xcb_flush(c);
}

} // namespace velta::WindowShape
