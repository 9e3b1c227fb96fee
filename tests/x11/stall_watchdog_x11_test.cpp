#include "platform/stall_watchdog.h"

#include "stall_watch.h"
#include "wait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <atomic>
#include <thread>

#include <sched.h>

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
// the main thread, and spins the loop until the last one is done.
void runSleepingTasks(int count, std::chrono::milliseconds length)
{
    auto done = std::make_shared<int>(0);
    auto task = std::make_shared<std::function<void()>>();
    *task = [done, count, length, next = std::weak_ptr(task)] {
        stallWatchdogPlantedSleep(length);
        const auto again = next.lock();
        if (++*done < count && again)
            QTimer::singleShot(0, *again);
    };
    QTimer::singleShot(0, *task);
    ASSERT_TRUE(test::waitUntil([&] { return *done == count; }, 20000));
}

} // namespace

TEST(StallWatchdogX11Test, ReportsALongTaskOnceWithTheMainThreadsStack)
{
    ASSERT_NE(StallWatchdog::instance(), nullptr) << "the tests run without the stall watchdog";
    test::CapturedStalls captured;
    QElapsedTimer spun;
    spun.start();
    runSleepingTasks(1, 200ms);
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

// What the report tells of the main thread's own share and of the machine: a loop held by
// a sleep ran next to nothing of the stall; one held by work was running or waiting for a
// CPU nearly all of it, however loaded the machine.
TEST(StallWatchdogX11Test, TellsWhetherTheMainThreadRanOrSlept)
{
    ASSERT_NE(StallWatchdog::instance(), nullptr) << "the tests run without the stall watchdog";
    const QRegularExpression share(QStringLiteral("has not turned for (\\d+) ms.*\\(the main thread ran (\\d+) ms and "
                                                  "waited (\\d+) ms for a CPU\\) \\(the machine had (\\d+) threads "
                                                  "runnable for (\\d+) CPUs\\)"));
    for (const bool working : {false, true}) {
        SCOPED_TRACE(working ? "working" : "sleeping");
        test::CapturedStalls captured;
        bool ran = false;
        QTimer::singleShot(0, [&ran, working] {
            if (working) {
                const QDeadlineTimer until(300);
                while (!until.hasExpired()) {
                }
            } else {
                stallWatchdogPlantedSleep(300ms);
            }
            ran = true;
        });
        ASSERT_TRUE(test::waitUntil([&] { return ran && !captured.stalls().isEmpty(); }));
        const QString text = captured.stalls().first().text;
        const QRegularExpressionMatch m = share.match(text);
        ASSERT_TRUE(m.hasMatch()) << qPrintable(text);
        const int waited = m.captured(1).toInt();
        const int mainRan = m.captured(2).toInt();
        const int mainQueued = m.captured(3).toInt();
        EXPECT_GE(m.captured(5).toInt(), 1);
        if (working)
            EXPECT_GE(mainRan + mainQueued, waited * 8 / 10) << qPrintable(text);
        else
            EXPECT_LT(mainRan, waited / 4) << qPrintable(text);
    }
}

TEST(StallWatchdogX11Test, ALoopThatKeepsTurningIsNoStall)
{
    ASSERT_NE(StallWatchdog::instance(), nullptr) << "the tests run without the stall watchdog";
    test::CapturedStalls captured;
    // Twenty short tasks back to back: the loop turns between them.
    runSleepingTasks(20, 20ms);
    // A task queued, then 70 ms of the test's own and 70 ms of the loop's: the watchdog's
    // call, queued behind the task meanwhile, waits for both, but the loop's pass began
    // after the test's part, and only that is counted.
    QCoreApplication::processEvents(); // the watchdog's next call comes during the test's part
    bool ran = false;
    QTimer::singleShot(0, [&ran] {
        stallWatchdogPlantedSleep(70ms);
        ran = true;
    });
    stallWatchdogPlantedSleep(70ms);
    ASSERT_TRUE(test::waitUntil([&] { return ran; }));
    QTest::qWait(150);
    const auto stalls = captured.stalls();
    EXPECT_TRUE(stalls.isEmpty()) << qPrintable(stalls.isEmpty() ? QString() : stalls.first().text);
}

// Run by the next test, each in a process of its own, with no stall captured.
TEST(StallWatchdogX11Test, DISABLED_StallInTheLoop)
{
    runSleepingTasks(1, 200ms);
    QTest::qWait(100);
}

TEST(StallWatchdogX11Test, DISABLED_StallInTheTestBody)
{
    stallWatchdogPlantedSleep(200ms);
    QTest::qWait(100);
}

// A loop held 300 ms by work that shares its one CPU with a busy thread of the same
// process: half of it is the scheduler's.
TEST(StallWatchdogX11Test, DISABLED_StallMadeByLoad)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0); // this thread, and the one it starts
    std::atomic<bool> done{false};
    std::thread rival([&done] {
        while (!done.load(std::memory_order_relaxed)) {
        }
    });
    bool ran = false;
    QTimer::singleShot(0, [&ran] {
        const QDeadlineTimer until(300);
        while (!until.hasExpired()) {
        }
        ran = true;
    });
    EXPECT_TRUE(test::waitUntil([&] { return ran; }));
    done = true;
    rival.join();
    QTest::qWait(100);
}

TEST(StallWatchdogX11Test, AStallInTheLoopFailsTheTestWithTheStackAndTheTestsOwnTimeDoesNot)
{
    struct Case {
        const char *test;
        bool fails;
    };
    for (const Case c : {Case{"DISABLED_StallInTheLoop", true}, Case{"DISABLED_StallInTheTestBody", false},
                         Case{"DISABLED_StallMadeByLoad", false}}) {
        SCOPED_TRACE(c.test);
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_also_run_disabled_tests"),
                     QStringLiteral("--gtest_filter=StallWatchdogX11Test.%1").arg(QLatin1String(c.test))});
        ASSERT_TRUE(child.waitForFinished(60000));
        const std::string output = child.readAll().toStdString();
        if (c.fails) {
            EXPECT_NE(child.exitCode(), 0) << output;
            EXPECT_THAT(output, HasSubstr(std::string("[  FAILED  ] StallWatchdogX11Test.") + c.test));
            EXPECT_THAT(output, HasSubstr("stall: the main thread's event loop has not turned"));
            EXPECT_THAT(output, HasSubstr("stallWatchdogPlantedSleep"));
        } else {
            EXPECT_EQ(child.exitCode(), 0) << output;
            // It was noticed, and let pass.
            EXPECT_THAT(output, HasSubstr(std::string(c.test) == "DISABLED_StallMadeByLoad"
                                              ? "not counted, the machine's load"
                                              : "not counted, outside the event loop"));
        }
    }
}
