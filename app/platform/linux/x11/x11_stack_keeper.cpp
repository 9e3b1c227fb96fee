#include "platform/window_shape.h"

#include "platform/linux/x11/x11_support.h"

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

namespace velta {

namespace {

// Watches the root's children (SubstructureNotify) for windows of other clients, and
// this program's own managed windows (the settings, the stage), being mapped or
// restacked, and raises the window just above the highest of them. This program's
// override-redirect windows (the pointer catcher, overlays) keep their place above it.
class X11StackKeeper final : public StackKeeper, public QAbstractNativeEventFilter {
public:
    X11StackKeeper(xcb_connection_t *connection, QWindow &window)
        : m_connection(connection)
        , m_window(&window)
    {
        const xcb_setup_t *setup = xcb_get_setup(m_connection);
        m_root = xcb_setup_roots_iterator(setup).data->root;
        m_idBase = setup->resource_id_base;
        m_idMask = setup->resource_id_mask;
        // Add to what Qt already selects on the root; the mask is per client.
        X11::Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, m_root), nullptr),
            &std::free);
        const quint32 mask = (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_connection);
        // A burst of maps and raises (a window and its transients) costs one restack.
        m_burst.setSingleShot(true);
        m_burst.setInterval(30);
        connect(&m_burst, &QTimer::timeout, this, &X11StackKeeper::restack);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~X11StackKeeper() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<xcb_generic_event_t *>(message);
        xcb_window_t parent = XCB_NONE, window = XCB_NONE;
        bool overrideRedirect = false;
        switch (event->response_type & ~0x80) {
        case XCB_MAP_NOTIFY: {
            const auto *e = reinterpret_cast<const xcb_map_notify_event_t *>(event);
            parent = e->event;
            window = e->window;
            overrideRedirect = e->override_redirect;
            break;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto *e = reinterpret_cast<const xcb_configure_notify_event_t *>(event);
            parent = e->event;
            window = e->window;
            overrideRedirect = e->override_redirect;
            break;
        }
        case XCB_CIRCULATE_NOTIFY: {
            const auto *e = reinterpret_cast<const xcb_circulate_notify_event_t *>(event);
            parent = e->event;
            window = e->window;
            break;
        }
        default:
            return false;
        }
        if (parent == m_root && (!ours(window) || !overrideRedirect) && !m_burst.isActive())
            m_burst.start();
        return false; // Qt follows the root too
    }

private:
    bool ours(xcb_window_t window) const { return (window & ~m_idMask) == m_idBase; }

    // Whether the window must stay below the kept one.
    bool below(xcb_window_t window) const
    {
        if (!ours(window))
            return true;
        X11::Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr),
            &std::free);
        return attributes && !attributes->override_redirect && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    void restack()
    {
        if (!m_window || !m_window->isVisible())
            return;
        const auto self = xcb_window_t(m_window->winId());
        X11::Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr), &std::free);
        if (!tree)
            return;
        // Children come bottom to top.
        const xcb_window_t *children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        int selfAt = -1;
        xcb_window_t highestForeign = XCB_NONE;
        for (int i = 0; i < count; ++i) {
            if (children[i] == self)
                selfAt = i;
            else if (selfAt >= 0 && below(children[i]))
                highestForeign = children[i];
        }
        if (selfAt < 0 || highestForeign == XCB_NONE)
            return;
        const quint32 values[] = {highestForeign, XCB_STACK_MODE_ABOVE};
        xcb_configure_window(m_connection, self, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        xcb_flush(m_connection);
        Q_EMIT raised();
    }

    xcb_connection_t *m_connection;
    QPointer<QWindow> m_window;
    xcb_window_t m_root = XCB_NONE;
    quint32 m_idBase = 0, m_idMask = 0;
    QTimer m_burst;
};

} // namespace

std::unique_ptr<StackKeeper> StackKeeper::create(QWindow &window)
{
    xcb_connection_t *c = X11::connection();
    if (!c)
        return nullptr;
    return std::make_unique<X11StackKeeper>(c, window);
}

} // namespace velta
