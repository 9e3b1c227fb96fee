#include "qt_messages.h"
#include "private_bus.h"
#include "temp_home.h"

#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Application tests share one QApplication per process; ctest runs each case in its
// own process, so singletons start fresh for every case.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const velta::test::ProcessRuntimeFolder runtime;
    const velta::test::ProcessSessionBus bus;
    ::testing::InitGoogleMock(&argc, argv);
    velta::test::failOnQtWarnings();
    int status = 0;
    {
        QApplication app(argc, argv);
        status = RUN_ALL_TESTS();
    }
    return status == 0 && !velta::test::hadWarningOutsideTests() ? 0 : 1;
}
