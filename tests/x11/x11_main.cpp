#include "qt_messages.h"
#include "stall_watch.h"
#include "private_bus.h"
#include "temp_home.h"

#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The X11 tests run on the display that scripts/test starts; without one they run
// offscreen and skip themselves (x11_display.h).
int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    const velta::test::ProcessRuntimeFolder runtime;
    const velta::test::ProcessSessionBus bus;
    ::testing::InitGoogleMock(&argc, argv);
    velta::test::failOnQtWarnings();
    int status = 0;
    {
        QApplication app(argc, argv);
        // Product code the tests drive from the event loop must never make it wait.
        velta::test::failOnStalls();
        status = RUN_ALL_TESTS();
    }
    return status == 0 && !velta::test::hadWarningOutsideTests() && !velta::test::hadStallOutsideTests() ? 0 : 1;
}
