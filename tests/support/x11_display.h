#pragma once

#include <QGuiApplication>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

// For tests that need a real X server. scripts/test always provides one; run by hand
// without a display these tests skip.
#define VELTA_REQUIRE_X11()                                                                                     \
    do {                                                                                                        \
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) {                                         \
            if (qEnvironmentVariableIsSet("VELTA_TEST_SERVICES"))                                               \
                FAIL() << "scripts/test started an X server, but the test is not running on it";                \
            GTEST_SKIP() << "needs an X server (DISPLAY)";                                                      \
        }                                                                                                       \
    } while (false)

namespace velta::test {

// Runs xdotool on the test display; true when it did what it was asked.
inline bool xdotool(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    return p.waitForFinished(10000) && p.exitCode() == 0;
}

} // namespace velta::test
