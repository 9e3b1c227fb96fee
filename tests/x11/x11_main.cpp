#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The X11 tests run on the display that scripts/test starts; without one they run
// offscreen and skip themselves (x11_display.h).
int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    ::testing::InitGoogleMock(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
