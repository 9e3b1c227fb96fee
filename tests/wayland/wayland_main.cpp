#include "qt_messages.h"
#include "sway_session.h"
#include "wayland_session.h"

#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace velta::test {

SwaySession *swaySession = nullptr;

} // namespace velta::test

// Each case runs in a process of its own, with its own headless sway; the test process
// itself is an X11 client of that session's XWayland, as Velta is.
int main(int argc, char **argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    ::testing::InitGoogleMock(&argc, argv);
    velta::test::failOnQtWarnings();
    std::unique_ptr<velta::test::SwaySession> session;
    if (!listing) {
        session = std::make_unique<velta::test::SwaySession>();
        velta::test::swaySession = session.get();
    }
    if (session && session->failure().isEmpty()) {
        qputenv("DISPLAY", session->x11Display().toUtf8());
        qputenv("WAYLAND_DISPLAY", session->waylandDisplay().toUtf8());
        qputenv("XDG_SESSION_TYPE", "wayland");
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int status = 0;
    {
        QApplication app(argc, argv);
        status = RUN_ALL_TESTS();
    }
    return status == 0 && !velta::test::hadWarningOutsideTests() ? 0 : 1;
}
