#pragma once

#include "qt_messages.h"
#include "temp_home.h"

#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace velta::test {

// The main of a Wayland session test program: each case runs in a process of its own,
// with its own headless compositor (`Session`, published in `session` while the cases
// run); the test process itself is an X11 client of that session's XWayland, as Velta is.
template <typename Session>
int runInSession(int argc, char **argv, Session *&session)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    ::testing::InitGoogleMock(&argc, argv);
    failOnQtWarnings();
    const ProcessRuntimeFolder runtime;
    std::unique_ptr<Session> running;
    if (!listing) {
        running = std::make_unique<Session>();
        session = running.get();
    }
    if (running && running->failure().isEmpty()) {
        qputenv("DISPLAY", running->x11Display().toUtf8());
        qputenv("WAYLAND_DISPLAY", running->waylandDisplay().toUtf8());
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
    session = nullptr;
    return status == 0 && !hadWarningOutsideTests() ? 0 : 1;
}

} // namespace velta::test
