/*
 * Sets a window up as part of the desktop, keeps it at the bottom of the stack, tells whether
 * another process shows a desktop window, and reports whether a window can be seen. The first
 * three are single calls that write or read X properties and stacking. The last is an object that
 * listens to Qt's native events and joins two facts, covered by other windows and blanked by the
 * screen saver, into one answer whose changes it signals. Without an X connection the calls do
 * nothing, answer false or return null.
 */
#include "platform/desktop_window.h"

#include "platform/linux/x11/x11_support.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QWindow>

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace velta {

namespace {

xcb_window_t rootOf(xcb_connection_t *c, xcb_window_t window)
{
    X11::Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr),
                                                  &std::free);
    return geometry ? geometry->root : xcb_window_t(XCB_WINDOW_NONE);
}

// Starts out as uncovered and takes the cover state from events alone; the blanked state is also
// queried once, as the saver may already be on. It keeps the window's id, not the QWindow.
class X11WindowVisibility : public WindowVisibility, public QAbstractNativeEventFilter {
public:
    X11WindowVisibility(xcb_connection_t *c, xcb_window_t window)
        : m_connection(c)
        , m_window(window)
    {
        // Qt does not ask for visibility changes; add them to what it asked for.
        X11::Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr), &std::free);
        // The server replaces this client's whole event mask, so writing the visibility bit alone
        // would cut Qt off from its input and expose events.
        const quint32 mask = (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_VISIBILITY_CHANGE;
        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);

        // The extension data belongs to xcb's cache and must not be freed, unlike the replies
        // here.
        if (const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_screensaver_id);
            ext && ext->present) {
            m_saverEvent = ext->first_event + XCB_SCREENSAVER_NOTIFY;
            const xcb_window_t root = rootOf(c, window);
            // Selected before the state is queried, so a change between the two still arrives as
            // an event.
            xcb_screensaver_select_input(c, root, XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
            X11::Reply<xcb_screensaver_query_info_reply_t> info(
                xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr), &std::free);
            m_blanked = info && info->state == XCB_SCREENSAVER_STATE_ON;
        }
        xcb_flush(c);
        QAbstractEventDispatcher::instance()->installNativeEventFilter(this);
    }

    ~X11WindowVisibility() override
    {
        // The dispatcher may already be gone when the application shuts down.
        if (auto *dispatcher = QAbstractEventDispatcher::instance())
            dispatcher->removeNativeEventFilter(this);
    }

    bool isSeen() const override { return !m_covered && !m_blanked; }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto *event = static_cast<xcb_generic_event_t *>(message);
        // The top bit marks an event sent by another client; without it 0x8F and 0x0F are both 15,
        // VisibilityNotify.
        const int kind = event->response_type & ~0x80;
        const bool was = isSeen();
        if (kind == XCB_VISIBILITY_NOTIFY) {
            auto *v = reinterpret_cast<xcb_visibility_notify_event_t *>(event);
            // The filter sees the events of every window on Qt's connection, so others must be
            // passed over. Partly obscured still counts as seen.
            if (v->window == m_window)
                m_covered = v->state == XCB_VISIBILITY_FULLY_OBSCURED;
        } else if (m_saverEvent && kind == m_saverEvent) {
            // m_saverEvent stays 0 without the extension, and the check above then keeps this
            // branch shut.
            auto *s = reinterpret_cast<xcb_screensaver_notify_event_t *>(event);
            m_blanked = s->state == XCB_SCREENSAVER_STATE_ON;
        }
        // Signals only when the joint answer flips: a window that gets covered while the screen is
        // already blanked was unseen before and stays so, and nothing is sent.
        if (was != isSeen())
            Q_EMIT seenChanged();
        // Never claims the event, so Qt handles it as usual.
        return false;
    }

private:
    xcb_connection_t *m_connection;
    xcb_window_t m_window;
    int m_saverEvent = 0;
    bool m_covered = false;
    bool m_blanked = false;
};

} // namespace

namespace DesktopWindow {

// Call it before the window is shown: under the EWMH a manager reads the initial _NET_WM_STATE
// when the window is mapped, and later changes have to be asked for by a message to the root.
void prepare(QWindow &window)
{
    xcb_connection_t *c = X11::connection();
    if (!c)
        return;
    // winId() creates the native window if there is none yet, so the properties have something to
    // sit on.
    const auto id = xcb_window_t(window.winId());
    const xcb_atom_t type = X11::atom(c, "_NET_WM_WINDOW_TYPE", false);
    const xcb_atom_t desktop = X11::atom(c, "_NET_WM_WINDOW_TYPE_DESKTOP", false);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, type, XCB_ATOM_ATOM, 32, 1, &desktop);
    const std::vector<xcb_atom_t> states{
        X11::atom(c, "_NET_WM_STATE_STICKY", false), X11::atom(c, "_NET_WM_STATE_BELOW", false),
        X11::atom(c, "_NET_WM_STATE_SKIP_TASKBAR", false), X11::atom(c, "_NET_WM_STATE_SKIP_PAGER", false)};
    // One property holds all the states, so they are written together as a list; a second replace
    // would wipe out the first.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, X11::atom(c, "_NET_WM_STATE", false), XCB_ATOM_ATOM, 32,
                        quint32(states.size()), states.data());
    // On every workspace.
    const quint32 all = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, X11::atom(c, "_NET_WM_DESKTOP", false), XCB_ATOM_CARDINAL, 32, 1,
                        &all);
    xcb_flush(c);
}

// With no sibling named, "below" means under the whole stack. It acts once and does not hold the
// window there.
void sendToBottom(QWindow &window)
{
    xcb_connection_t *c = X11::connection();
    if (!c)
        return;
    const quint32 below = XCB_STACK_MODE_BELOW;
    xcb_configure_window(c, xcb_window_t(window.winId()), XCB_CONFIG_WINDOW_STACK_MODE, &below);
    xcb_flush(c);
}

bool anotherIsShown()
{
    xcb_connection_t *c = X11::connection();
    if (!c)
        return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t typeAtom = X11::atom(c, "_NET_WM_WINDOW_TYPE", true);
    const xcb_atom_t desktopAtom = X11::atom(c, "_NET_WM_WINDOW_TYPE_DESKTOP", true);
    const xcb_atom_t pidAtom = X11::atom(c, "_NET_WM_PID", true);
    if (typeAtom == XCB_ATOM_NONE || desktopAtom == XCB_ATOM_NONE)
        return false; // nobody ever named the type
    // The top-level windows and, under a reparenting window manager, the clients in
    // their frames.
    std::vector<xcb_window_t> candidates;
    // Children of the root only; the loops below go one level deeper, to clients inside frames.
    X11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), &std::free);
    if (!tree)
        return false;
    const xcb_window_t *top = xcb_query_tree_children(tree.get());
    const int topCount = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_query_tree_cookie_t> inner;
    for (int i = 0; i < topCount; ++i) {
        candidates.push_back(top[i]);
        inner.push_back(xcb_query_tree(c, top[i]));
    }
    for (xcb_query_tree_cookie_t cookie : inner) {
        X11::Reply<xcb_query_tree_reply_t> frame(xcb_query_tree_reply(c, cookie, nullptr), &std::free);
        // A window can vanish between the two queries; its null reply is skipped.
        if (!frame)
            continue;
        const xcb_window_t *children = xcb_query_tree_children(frame.get());
        for (int k = 0; k < xcb_query_tree_children_length(frame.get()); ++k)
            candidates.push_back(children[k]);
    }
    // All questions first, then the answers: one round trip, not one per window.
    struct Asked {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_property_cookie_t type;
        xcb_get_property_cookie_t pid;
    };
    std::vector<Asked> asked;
    asked.reserve(candidates.size());
    // Reads up to 16 types for each window, as the property is a list in order of preference.
    for (xcb_window_t w : candidates)
        asked.push_back({xcb_get_window_attributes(c, w), xcb_get_property(c, 0, w, typeAtom, XCB_ATOM_ATOM, 0, 16),
                         xcb_get_property(c, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1)});
    const auto ownPid = quint32(QCoreApplication::applicationPid());
    bool found = false;
    for (const Asked &a : asked) {
        X11::Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, a.attributes, nullptr),
                                                                 &std::free);
        X11::Reply<xcb_get_property_reply_t> type(xcb_get_property_reply(c, a.type, nullptr), &std::free);
        X11::Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c, a.pid, nullptr), &std::free);
        // Once one is found the loop still runs on, because each reply has to be fetched and freed
        // or it would stay queued in the connection.
        if (found || !attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || !type || type->format != 32)
            continue;
        const auto *types = static_cast<const xcb_atom_t *>(xcb_get_property_value(type.get()));
        // The length is in bytes: 8 bytes are two atoms. An empty list finds nothing and the
        // window is skipped.
        const int typeCount = xcb_get_property_value_length(type.get()) / 4;
        if (std::find(types, types + typeCount, desktopAtom) == types + typeCount)
            continue;
        // A window without a readable pid counts as another's, so it makes the answer true.
        const bool ours = pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) == 4 &&
                          *static_cast<const quint32 *>(xcb_get_property_value(pid.get())) == ownPid;
        found = !ours;
    }
    return found;
}

} // namespace DesktopWindow

// Callers must expect null: without X or before there is an event dispatcher, nothing can be
// watched.
std::unique_ptr<WindowVisibility> WindowVisibility::watch(QWindow &window)
{
    xcb_connection_t *c = X11::connection();
    if (!c || !QAbstractEventDispatcher::instance())
        return nullptr;
    return std::make_unique<X11WindowVisibility>(c, xcb_window_t(window.winId()));
}

} // namespace velta
