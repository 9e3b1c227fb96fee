/*
 * Finds the active window on an X display and makes a given window active, each in one of two
 * ways. Where the root window shows a running EWMH window manager, the answer is the root's
 * _NET_ACTIVE_WINDOW and activation is a message asking the manager; without one, the X input
 * focus is read and set directly. With no connection or no screen, the query gives nothing and the
 * activation does nothing.
 */
#include "platform/active_window.h"

#include "platform/linux/x11/x11_support.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace velta::Platform {

namespace {

xcb_window_t rootWindow(xcb_connection_t *c)
{
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    return screen ? screen->root : xcb_window_t(XCB_WINDOW_NONE);
}

std::optional<xcb_window_t> windowProperty(xcb_connection_t *c, xcb_window_t window, const char *name)
{
    const xcb_atom_t property = X11::atom(c, name, true);
    if (property == XCB_ATOM_NONE)
        return std::nullopt;
    // Asks for one 32-bit unit, which is one window id. A property of another type comes back with
    // an empty value, so the length check refuses it just like a missing one.
    X11::Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_WINDOW, 0, 1), nullptr), &std::free);
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4)
        return std::nullopt;
    return *static_cast<xcb_window_t *>(xcb_get_property_value(r.get()));
}

// A window manager that follows the EWMH announces itself on the root window.
bool hasWindowManager(xcb_connection_t *c, xcb_window_t root)
{
    return windowProperty(c, root, "_NET_SUPPORTING_WM_CHECK").value_or(XCB_WINDOW_NONE) != XCB_WINDOW_NONE;
}

// True only for a viewable window: a stale id gives a null reply, and an unmapped window is
// refused because X cannot give it the focus.
bool exists(xcb_connection_t *c, xcb_window_t window)
{
    X11::Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr), &std::free);
    return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

} // namespace

std::optional<quint32> activeWindow()
{
    xcb_connection_t *c = X11::connection();
    if (!c)
        return std::nullopt;
    const xcb_window_t root = rootWindow(c);
    if (root == XCB_WINDOW_NONE)
        return std::nullopt;
    if (hasWindowManager(c, root)) {
        const auto active = windowProperty(c, root, "_NET_ACTIVE_WINDOW");
        // While a manager runs, its "none" is final; the input focus is not tried.
        if (active && *active != XCB_WINDOW_NONE)
            return *active;
        return std::nullopt;
    }
    X11::Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
    // PointerRoot (1) and None (0) are no window.
    if (!focus || focus->focus <= 1 || focus->focus == root)
        return std::nullopt;
    return focus->focus;
}

void activateWindow(quint32 window)
{
    xcb_connection_t *c = X11::connection();
    if (!c || window == XCB_WINDOW_NONE)
        return;
    const xcb_window_t root = rootWindow(c);
    if (root == XCB_WINDOW_NONE || !exists(c, window))
        return;
    if (hasWindowManager(c, root)) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = X11::atom(c, "_NET_ACTIVE_WINDOW", true);
        event.data.data32[0] = 2; // a request on the user's behalf, not a program's
        event.data.data32[1] = XCB_CURRENT_TIME;
        // The manager holds the redirect mask on the root, so an event sent there with these masks
        // reaches it.
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char *>(&event));
    } else {
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    }
    xcb_flush(c);
}

} // namespace velta::Platform
