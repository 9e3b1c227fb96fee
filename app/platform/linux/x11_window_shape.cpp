/*
 * Limits a window's pointer input to a region and tells whether a compositing manager runs, both
 * over the connection Qt already holds. Without that connection the region is not applied and
 * compositing() answers false.
 */
#include "platform/window_shape.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace velta::WindowShape {

namespace {

xcb_connection_t *connection()
{
    // Either step can give null: no application exists yet, or Qt runs on another platform.
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

} // namespace

void setInputRegion(QWindow &window, const QRegion &region)
{
    xcb_connection_t *c = connection();
    if (!c)
        return;
    const qreal dpr = window.devicePixelRatio();
    std::vector<xcb_rectangle_t> rects;
    for (const QRect &r : region) {
        // Qt's logical units become device pixels here. Since right() is the last unit inside, 0
        // to 9 at a ratio of 2 becomes 0 to 19.
        const QRect d(QPoint(qRound(r.left() * dpr), qRound(r.top() * dpr)),
                      QPoint(qRound((r.right() + 1) * dpr) - 1, qRound((r.bottom() + 1) * dpr) - 1));
        rects.push_back({qint16(d.x()), qint16(d.y()), quint16(d.width()), quint16(d.height())});
    }
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         xcb_window_t(window.winId()), 0, 0, quint32(rects.size()), rects.data());
    // xcb only queues requests; the flush sends this one now.
    xcb_flush(c);
}

bool compositing()
{
    xcb_connection_t *c = connection();
    if (!c)
        return false;
    const QByteArray name = "_NET_WM_CM_S0";
    // The 1 asks for the atom only if it exists, so a name nobody has registered ends as false.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, quint16(name.size()), name.constData()), nullptr), &std::free);
    if (!atom || atom->atom == XCB_NONE)
        return false;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr), &std::free);
    return owner && owner->owner != XCB_NONE;
}

} // namespace velta::WindowShape
