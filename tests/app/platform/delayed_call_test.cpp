#include "platform/delayed_call.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTest>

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
    QTRY_COMPARE_WITH_TIMEOUT(runs, 1, 2000);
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
    QTRY_COMPARE_WITH_TIMEOUT(ran, QStringList{QStringLiteral("new")}, 2000);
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
    QTRY_COMPARE_WITH_TIMEOUT(runs, 3, 2000);
    EXPECT_FALSE(call.isPending());
}
