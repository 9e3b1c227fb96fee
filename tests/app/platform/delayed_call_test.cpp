#include "platform/delayed_call.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTest>

#include "wait.h"

#include <gtest/gtest.h>

using namespace velta;
using namespace std::chrono_literals;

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
    QTest::qWait(20);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(test::waitUntil([&] { return runs == 1; }));
    EXPECT_GE(ranAt - started, 50ms);
    EXPECT_FALSE(call.isPending());
    QTest::qWait(80);
    EXPECT_EQ(runs, 1);
}

TEST(DelayedCall, ANewerRequestReplacesTheOlderOne)
{
    DelayedCall call;
    QStringList ran;
    call.start(30ms, [&] { ran << QStringLiteral("old"); });
    call.start(90ms, [&] { ran << QStringLiteral("new"); });
    QTest::qWait(60);
    EXPECT_TRUE(ran.isEmpty()) << "the older deadline must not fire the newer action early";
    EXPECT_TRUE(test::waitUntil([&] { return !ran.isEmpty(); }));
    EXPECT_EQ(ran, QStringList{QStringLiteral("new")});
    QTest::qWait(50);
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
    delete owner;

    QTest::qWait(60);
    EXPECT_EQ(runs, 0);
}

TEST(DelayedCall, AnActionMayScheduleTheNextOne)
{
    DelayedCall call;
    int runs = 0;
    std::function<void()> tick = [&] {
        if (++runs < 3)
            call.start(5ms, tick);
    };
    call.start(0s, tick);
    EXPECT_TRUE(test::waitUntil([&] { return runs == 3; }));
    EXPECT_FALSE(call.isPending());
}
