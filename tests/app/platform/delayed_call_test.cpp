/*
 * Checks a one-shot timer that holds at most one pending action: it runs once and not early, a
 * newer start replaces the older, and cancelling or destroying it drops the action. To show that
 * something does not happen, the tests let a second DelayedCall with a longer delay run first and
 * then look at the counters.
 */
#include "platform/delayed_call.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTest>

#include "wait.h"

#include <gtest/gtest.h>

using namespace velta;
using namespace std::chrono_literals;

namespace {

// Runs the event loop until a call of its own, started now, has run `after` later: what
// was due before it has had its turn by then.
bool passDelayedCallBarrier(ContinuousClock::duration after)
{
    DelayedCall barrier;
    bool passed = false;
    barrier.start(after, [&] { passed = true; });
    return test::waitUntil([&] { return passed; });
}

} // namespace

TEST(DelayedCall, RunsOnceAfterItsDelayOnTheContinuousClock)
{
    DelayedCall call;
    int runs = 0;
    ContinuousClock::time_point ranAt{};
    ContinuousClock::time_point started = ContinuousClock::now();
    call.start(50ms, [&] {
        ++runs;
        ranAt = ContinuousClock::now();
    });
    EXPECT_TRUE(call.isPending());
    EXPECT_TRUE(test::waitUntil([&] { return runs == 1; }));
    EXPECT_GE(ranAt - started, 50ms) << "not before its delay";
    EXPECT_FALSE(call.isPending());
    // Leaves time for a wrongly repeated 50ms call to show up.
    ASSERT_TRUE(passDelayedCallBarrier(80ms));
    EXPECT_EQ(runs, 1);
}

TEST(DelayedCall, ANewerRequestReplacesTheOlderOne)
{
    DelayedCall call;
    QStringList ran;
    ContinuousClock::time_point ranAt{};
    const ContinuousClock::time_point started = ContinuousClock::now();
    call.start(30ms, [&] { ran << QStringLiteral("old"); });
    // The delays differ so that a leftover 30ms deadline would be noticed, whether it ran the old
    // action or the new one too soon.
    call.start(90ms, [&] {
        ran << QStringLiteral("new");
        ranAt = ContinuousClock::now();
    });
    EXPECT_TRUE(test::waitUntil([&] { return !ran.isEmpty(); }));
    EXPECT_EQ(ran, QStringList{QStringLiteral("new")});
    EXPECT_GE(ranAt - started, 90ms) << "the older deadline must not fire the newer action early";
    ASSERT_TRUE(passDelayedCallBarrier(50ms));
    EXPECT_EQ(ran, QStringList{QStringLiteral("new")});
}

TEST(DelayedCall, CancelAndTheOwnersDestructionDropThePendingAction)
{
    int runs = 0;
    DelayedCall cancelled;
    cancelled.start(10ms, [&] { ++runs; });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isPending());

    auto *owner = new QObject;
    auto *call = new DelayedCall(owner);
    call->start(10ms, [&] { ++runs; });
    // Deletes the call as well, as its QObject child.
    delete owner;

    ASSERT_TRUE(passDelayedCallBarrier(60ms));
    EXPECT_EQ(runs, 0);
}

TEST(DelayedCall, AnActionMayScheduleTheNextOne)
{
    DelayedCall call;
    int runs = 0;
    std::function<void()> tick = [&] {
        // Runs 1 and 2 start the call again from inside its own action; run 3 does not, so nothing
        // is pending at the end.
        if (++runs < 3)
            call.start(5ms, tick);
    };
    call.start(0s, tick);
    EXPECT_TRUE(test::waitUntil([&] { return runs == 3; }));
    EXPECT_FALSE(call.isPending());
}
