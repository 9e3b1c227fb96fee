/*
 * Asks the X screensaver extension how long ago the user last gave input, in seconds, and gives no
 * value when the connection, the screen or the reply is absent.
 */
#include "platform/idle_time.h"

#include "platform/linux/x11_support.h"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace velta::Platform {

std::optional<double> idleSeconds()
{
    xcb_connection_t *connection = X11::connection();
    if (!connection)
        return std::nullopt;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return std::nullopt;
    X11::Reply<xcb_screensaver_query_info_reply_t> info(
        xcb_screensaver_query_info_reply(connection, xcb_screensaver_query_info(connection, screen->root), nullptr),
        &std::free);
    if (!info)
        return std::nullopt;
    // Dividing by a double keeps the fraction: 1500 ms gives 1.5.
    return info->ms_since_user_input / 1000.0;
}

} // namespace velta::Platform
