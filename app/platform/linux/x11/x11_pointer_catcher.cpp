/*
 * Catches the pointer over a chosen region by means of an invisible X window shaped to it.
 * setRegion() turns the logical region into device pixels, then moves, shapes and maps the window,
 * or unmaps it when the region is empty. The window's enter, leave and motion events come back
 * through Qt's native event filter, which updates the inside flag and emits pointerEvent().
 * Requests are only queued by xcb, so each change ends with a flush.
 */
#include "platform/window_shape.h"

#include "platform/linux/x11/x11_support.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <vector>

namespace velta {

namespace {

// An InputOnly X window: it draws nothing and is never seen, yet takes the pointer
// within its shape.
class X11PointerCatcher final : public PointerCatcher, public QAbstractNativeEventFilter {
public:
    explicit X11PointerCatcher(xcb_connection_t *connection)
        : m_connection(connection)
    {
        const xcb_setup_t *setup = xcb_get_setup(m_connection);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(setup).data;
        m_window = xcb_generate_id(m_connection);
        // The values must stand in the order of their mask bits: override-redirect first, then the
        // event mask. Override-redirect keeps the window manager from placing or decorating the
        // window.
        const quint32 values[] = {1, XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_POINTER_MOTION};
        // An InputOnly window must have depth 0 and border width 0, or the server refuses it.
        xcb_create_window(m_connection, 0, m_window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_flush(m_connection);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~X11PointerCatcher() override
    {
        QCoreApplication::instance()->removeNativeEventFilter(this);
        xcb_destroy_window(m_connection, m_window);
        xcb_flush(m_connection);
    }

    void setRegion(const QRegion &region) override
    {
        if (region == m_region)
            return;
        m_region = region;
        if (region.isEmpty()) {
            xcb_unmap_window(m_connection, m_window);
            m_mapped = false;
            // Reset by hand, since nothing is left for the pointer to be inside of.
            m_inside = false;
            xcb_flush(m_connection);
            return;
        }
        const qreal dpr = qGuiApp->devicePixelRatio();
        // Rounds the edges, not the sizes, so neighbours still meet without gap or overlap.
        // QRect's right and bottom are inclusive, hence the +1 and -1: at ratio 1.5, columns 0 to
        // 2 become 0 to 4, and columns 3 to 5 start at 5.
        auto device = [dpr](const QRect &r) {
            return QRect(QPoint(qRound(r.left() * dpr), qRound(r.top() * dpr)),
                         QPoint(qRound((r.right() + 1) * dpr) - 1, qRound((r.bottom() + 1) * dpr) - 1));
        };
        const QRect box = device(region.boundingRect());
        const quint32 geometry[] = {quint32(box.x()), quint32(box.y()), quint32(box.width()), quint32(box.height())};
        xcb_configure_window(m_connection, m_window,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                             geometry);
        std::vector<xcb_rectangle_t> rects;
        for (const QRect &r : region) {
            // Shape rectangles are relative to the window's own corner, not to the screen.
            const QRect part = device(r).translated(-box.topLeft());
            rects.push_back({qint16(part.x()), qint16(part.y()), quint16(part.width()), quint16(part.height())});
        }
        // The bounding shape limits the window itself and the input shape limits where it takes
        // the pointer; both get the same rectangles.
        for (xcb_shape_kind_t kind : {XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_INPUT})
            xcb_shape_rectangles(m_connection, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, m_window, 0, 0,
                                 quint32(rects.size()), rects.data());
        // Stacked on top only when it appears. A later change of region leaves the stacking alone,
        // and raise() is there for that.
        if (!m_mapped) {
            const quint32 above[] = {XCB_STACK_MODE_ABOVE};
            xcb_configure_window(m_connection, m_window, XCB_CONFIG_WINDOW_STACK_MODE, above);
            xcb_map_window(m_connection, m_window);
            m_mapped = true;
        }
        xcb_flush(m_connection);
    }

    QRegion region() const override { return m_region; }

    void raise() override
    {
        if (!m_mapped)
            return;
        const quint32 above[] = {XCB_STACK_MODE_ABOVE};
        xcb_configure_window(m_connection, m_window, XCB_CONFIG_WINDOW_STACK_MODE, above);
        xcb_flush(m_connection);
    }
    bool pointerInside() const override { return m_inside; }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<xcb_generic_event_t *>(message);
        xcb_window_t window = XCB_NONE;
        // Motion keeps the flag as it was; only enter and leave change it.
        bool inside = m_inside;
        // The top bit marks events sent by another client and is masked off to get the type.
        switch (event->response_type & ~0x80) {
        case XCB_ENTER_NOTIFY:
        case XCB_LEAVE_NOTIFY:
            window = reinterpret_cast<const xcb_enter_notify_event_t *>(event)->event;
            inside = (event->response_type & ~0x80) == XCB_ENTER_NOTIFY;
            break;
        case XCB_MOTION_NOTIFY:
            window = reinterpret_cast<const xcb_motion_notify_event_t *>(event)->event;
            break;
        default:
            return false;
        }
        if (window != m_window)
            return false;
        m_inside = inside;
        Q_EMIT pointerEvent();
        // Our window is unknown to Qt, so its events stop here; those of other windows pass on.
        return true;
    }

private:
    xcb_connection_t *m_connection;
    xcb_window_t m_window = XCB_NONE;
    // In logical pixels, as given to setRegion().
    QRegion m_region;
    bool m_mapped = false;
    bool m_inside = false;
};

} // namespace

std::unique_ptr<PointerCatcher> PointerCatcher::create()
{
    xcb_connection_t *c = X11::connection();
    if (!c)
        return nullptr;
    return std::make_unique<X11PointerCatcher>(c);
}

} // namespace velta
