#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdint>
#include <cstdlib>

namespace velta::test {

// Whether some client holds a passive grab of the key that now carries `keysym`, with
// exactly `modifiers`: a grab of our own is refused then. One that succeeds is let go and
// the release waited for, so it cannot stand in the way of a grab made after it.
inline bool keyGrabbed(xcb_keysym_t keysym, std::uint16_t modifiers)
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(c);
    xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, keysym);
    const xcb_keycode_t code = codes ? codes[0] : 0;
    std::free(codes);
    xcb_key_symbols_free(symbols);
    bool held = false;
    if (code != 0) {
        xcb_generic_error_t *error = xcb_request_check(
            c, xcb_grab_key_checked(c, 1, root, modifiers, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        held = error != nullptr;
        std::free(error);
        if (!held)
            std::free(xcb_request_check(c, xcb_ungrab_key_checked(c, code, root, modifiers)));
    }
    xcb_disconnect(c);
    return held;
}

} // namespace velta::test
