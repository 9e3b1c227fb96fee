#include "platform/stall_watchdog.h"

#include "stall_watch.h"
#include "wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace velta;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// The name the reported stack must show; kept out of line so it has a frame of its own.
[[gnu::noinline]] void stallWatchdogPlantedSleep(std::chrono::milliseconds length)
{
    std::this_thread::sleep_for(length);
    // Something after the sleep, so the call is no tail call that would drop the frame.
    static volatile int slept = 0;
    slept = slept + 1;
}

// Runs `count` tasks one after another from the event loop, each sleeping `length` on
// the main thread (paused: inside a StallWatchdogPause), and spins the loop until the
// last one is done.
void runSleepingTasks(int count, std::chrono::milliseconds length, bool paused)
{
    int done = 0;
    std::function<void()> task = [&] {
        if (paused) {
            test::StallWatchdogPause pause;
            stallWatchdogPlantedSleep(length);
        } else {
            stallWatchdogPlantedSleep(length);
        }
        if (++done < count)
            QTimer::singleShot(0, task);
    };
    QTimer::singleShot(0, task);
    ASSERT_TRUE(test::waitUntil([&] { return done == count; }, 20000));
}

} // namespace

TEST(StallWatchdogX11Test, ReportsALongTaskOnceWithTheMainThreadsStack)
{
    ASSERT_NE(StallWatchdog::instance(), nullptr) << "the tests run without the stall watchdog";
    test::CapturedStalls captured;
    QElapsedTimer spun;
    spun.start();
    runSleepingTasks(1, 200ms, false);
    ASSERT_TRUE(test::waitUntil([&] {
        const auto stalls = captured.stalls();
        return !stalls.isEmpty() && stalls.last().lasted >= 0ms;
    }));
    QTest::qWait(100); // room for a second report, which must not come
    const auto stalls = captured.stalls();
    ASSERT_EQ(stalls.size(), 1);
    const test::CapturedStalls::Stall &stall = stalls.first();
    EXPECT_THAT(stall.stack.join(u'\n').toStdString(), HasSubstr("stallWatchdogPlantedSleep")) << qPrintable(stall.text);
    EXPECT_THAT(stall.text.toStdString(), HasSubstr("stallWatchdogPlantedSleep"));
    EXPECT_GE(stall.lasted, 100ms);
    EXPECT_LE(stall.lasted.count(), spun.elapsed());
}

TEST(StallWatchdogX11Test, TasksThatLetTheLoopTurnAndPausedWaitsAreNoStall)
{
    ASSERT_NE(StallWatchdog::instance(), nullptr) << "the tests run without the stall watchdog";
    struct Case {
        const char *what;
        int count;
        std::chrono::milliseconds length;
        bool paused;
    };
    const Case cases[] = {
        {"twenty short tasks", 20, 20ms, false},
        {"a long wait the test pauses the watchdog for", 1, 200ms, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::CapturedStalls captured;
        runSleepingTasks(c.count, c.length, c.paused);
        QTest::qWait(150);
        const auto stalls = captured.stalls();
        EXPECT_TRUE(stalls.isEmpty()) << qPrintable(stalls.isEmpty() ? QString() : stalls.first().text);
    }
}

// Run only by the next test, in a process of its own: a stall nobody captures.
TEST(StallWatchdogX11Test, DISABLED_UncapturedStall)
{
    runSleepingTasks(1, 200ms, false);
    QTest::qWait(100);
}

TEST(StallWatchdogX11Test, AStallNobodyCapturedFailsTheTestWithTheStack)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=StallWatchdogX11Test.DISABLED_UncapturedStall")});
    {
        test::StallWatchdogPause pause;
        ASSERT_TRUE(child.waitForFinished(60000));
    }
    const std::string output = child.readAll().toStdString();
    EXPECT_NE(child.exitCode(), 0) << output;
    EXPECT_THAT(output, HasSubstr("[  FAILED  ] StallWatchdogX11Test.DISABLED_UncapturedStall"));
    EXPECT_THAT(output, HasSubstr("stall: the main thread's event loop has not turned"));
    EXPECT_THAT(output, HasSubstr("stallWatchdogPlantedSleep"));
}
