#include "stall_watch.h"

#ifdef VELTA_STALL_WATCHDOG
#include "platform/stall_watchdog.h"
#endif

#include <QCoreApplication>
#include <QMutex>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <gtest/gtest.h>

namespace velta::test {

namespace {

struct RecordedStall {
    CapturedStalls::Stall stall;
    const CapturedStalls *takenBy = nullptr;
};

QMutex g_stallMutex;
QList<RecordedStall> g_stalls;
const CapturedStalls *g_stallTaker = nullptr;
std::atomic<bool> g_stallOutside{false};

// Stalls noticed are told a while later, once their stack is named.
void waitUntilTold()
{
#ifdef VELTA_STALL_WATCHDOG
    if (StallWatchdog *watchdog = StallWatchdog::instance())
        watchdog->waitUntilTold();
#endif
}

// Takes the stalls nobody captured.
QList<CapturedStalls::Stall> takeUncaptured()
{
    waitUntilTold();
    QMutexLocker lock(&g_stallMutex);
    QList<CapturedStalls::Stall> taken;
    for (qsizetype i = 0; i < g_stalls.size();) {
        if (g_stalls[i].takenBy == nullptr)
            taken.append(g_stalls.takeAt(i).stall);
        else
            ++i;
    }
    return taken;
}

#ifdef VELTA_STALL_WATCHDOG
bool isEventDispatcherFrame(const QString &frame)
{
    return frame.contains(QStringLiteral("EventDispatcher")) && frame.contains(QStringLiteral("::processEvents"));
}

// Whether the stall is the test's own: the main thread was not running something its event
// loop dispatched (no event dispatcher on its stack). A stack cut short by code without
// unwind tables (libjpeg's SIMD routines, where a test writing a picture is often caught)
// cannot show one either and is let pass too; one that never came is not.
bool testsOwnStall(const QStringList &stack)
{
    return !stack.isEmpty() && std::none_of(stack.cbegin(), stack.cend(), isEventDispatcherFrame);
}

// Whether the loop was running the project's own code: a frame from its sources lies
// between the stall and the event dispatcher. A wait wholly inside Qt and the X libraries
// (a backing store's round trip to a busy X server) is nothing the project can change, and
// on a loaded machine it comes and goes with the load.
bool inProjectCode(const QStringList &stack)
{
    const auto dispatcher = std::find_if(stack.cbegin(), stack.cend(), isEventDispatcherFrame);
    return std::any_of(stack.cbegin(), dispatcher, [](const QString &frame) {
        return frame.contains(QStringLiteral("/app/")) || frame.contains(QStringLiteral("/tests/"))
            || frame.contains(QStringLiteral("/kit/"));
    });
}

// Whether the machine's load made the stall more than the code did: meanwhile the process's
// threads together waited for a CPU at least half as long as the loop stood. A loop held
// by a sleep, a blocking read or a wait on another process leaves that near zero, and so
// does work of its own on a machine with cores to spare.
bool madeByLoad(const StallReport &report)
{
    return report.runQueueWait.count() >= 0 && 2 * report.runQueueWait >= report.waited;
}
#endif

QString describe(const CapturedStalls::Stall &stall)
{
    if (stall.lasted.count() < 0)
        return stall.text;
    return stall.text + QStringLiteral("\n(the loop turned again after %1 ms)").arg(stall.lasted.count());
}

// Fails a test with the stalls noticed while it ran, on the main thread, once it is over:
// a stall told from the watchdog's thread cannot fail a test itself. GoogleTest output,
// not a Qt warning, so the warning check stays out of it.
class StallFailures : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        for (const CapturedStalls::Stall &stall : takeUncaptured())
            ADD_FAILURE() << "stall: " << qPrintable(describe(stall));
    }
    void OnTestProgramEnd(const ::testing::UnitTest &) override
    {
        for (const CapturedStalls::Stall &stall : takeUncaptured()) {
            g_stallOutside = true;
            std::fprintf(stderr, "stall outside the tests: %s\n", qPrintable(describe(stall)));
        }
    }
};

} // namespace

void failOnStalls()
{
#ifdef VELTA_STALL_WATCHDOG
    StallWatchdog::Handlers handlers;
    handlers.onStall = [](const StallReport &report) {
        const QString text = report.text();
        QMutexLocker lock(&g_stallMutex);
        if (g_stallTaker == nullptr && testsOwnStall(report.stack)) {
            std::fprintf(stderr, "[velta.stall] not counted, outside the event loop: %s\n", qPrintable(text));
            return;
        }
        if (g_stallTaker == nullptr && !report.stack.isEmpty() && !inProjectCode(report.stack)) {
            std::fprintf(stderr, "[velta.stall] not counted, inside Qt and the system alone: %s\n", qPrintable(text));
            return;
        }
        if (g_stallTaker == nullptr && madeByLoad(report)) {
            std::fprintf(stderr, "[velta.stall] not counted, the machine's load: %s\n", qPrintable(text));
            return;
        }
        // Told at once too, so a test that never comes back shows where it hangs.
        std::fprintf(stderr, "[velta.stall] %s\n", qPrintable(text));
        g_stalls.append({{text, report.stack}, g_stallTaker});
    };
    handlers.onStallEnd = [](std::chrono::milliseconds lasted, std::chrono::milliseconds) {
        QMutexLocker lock(&g_stallMutex);
        if (!g_stalls.isEmpty() && g_stalls.last().stall.lasted.count() < 0)
            g_stalls.last().stall.lasted = lasted;
    };
    new StallWatchdog(std::move(handlers), std::chrono::milliseconds(100), QCoreApplication::instance());
    ::testing::UnitTest::GetInstance()->listeners().Append(new StallFailures);
#endif
}

bool hadStallOutsideTests()
{
    return g_stallOutside;
}

CapturedStalls::CapturedStalls()
{
    QMutexLocker lock(&g_stallMutex);
    g_stallTaker = this;
}

CapturedStalls::~CapturedStalls()
{
    QMutexLocker lock(&g_stallMutex);
    g_stallTaker = nullptr;
    g_stalls.removeIf([this](const RecordedStall &recorded) { return recorded.takenBy == this; });
}

QList<CapturedStalls::Stall> CapturedStalls::stalls() const
{
    waitUntilTold();
    QMutexLocker lock(&g_stallMutex);
    QList<Stall> mine;
    for (const RecordedStall &recorded : std::as_const(g_stalls))
        if (recorded.takenBy == this)
            mine.append(recorded.stall);
    return mine;
}

} // namespace velta::test
