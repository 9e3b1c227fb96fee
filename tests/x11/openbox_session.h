#pragma once

#include "key_grab_probe.h"
#include "platform/linux/x11/x11_support.h"
#include "wait.h"

#include <QProcess>

#include <xcb/xcb.h>

#include <X11/keysym.h>


namespace velta::test {

// openbox for a test's length: a window manager that honours panels' struts and, as
// many desktops do, owns Alt+Space (its window menu). What it leaves on the root goes
// with it, so later tests see a bare display.
class OpenboxSession {
public:
    OpenboxSession()
    {
        // The packaged configuration, with its key bindings: the tests' scratch
        // XDG folders hold none.
        m_process.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable"), QStringLiteral("--config-file"),
                                                    QStringLiteral("/etc/xdg/openbox/rc.xml")});
        // Up once it holds its key bindings.
        m_started = m_process.waitForStarted() && waitUntil([] { return keyGrabbed(XK_space, XCB_MOD_MASK_1); }, 10000);
    }
    ~OpenboxSession()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
        xcb_connection_t *c = X11::connection();
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        for (const char *name : {"_NET_WORKAREA", "_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_ACTIVE_WINDOW"})
            xcb_delete_property(c, root, X11::atom(c, name, false));
        xcb_flush(c);
    }
    bool started() const { return m_started; }

private:
    QProcess m_process;
    bool m_started = false;
};

} // namespace velta::test
