/*
 * Checks countdown, pause, reset and end-of-run behaviour without waiting for real minutes. A
 * subclass replaces the store's clock and end sound with a time point and a counter held by the
 * test, and its callbacks record live changes and finish sentences. Tests move time with advance()
 * or end a run by calling finished() directly. Only the test that calls run() lets a short real
 * wait expire in the event loop.
 */
#include "timer/timer_store.h"

#include <QSignalSpy>
#include <QTest>

#include "wait.h"

#include <gtest/gtest.h>

using namespace velta;
using namespace std::chrono_literals;

namespace {

// A store on a clock the test moves, with the end sound counted instead of played.
struct ClockedTimer : TimerStore {
    ContinuousClock::time_point t = ContinuousClock::time_point(1000s);
    int sounds = 0;
    int liveChanges = 0;
    QStringList finishes;

    // The clock is replaced before a test can start a run, so end dates are measured from `t` and
    // can be compared exactly.
    ClockedTimer()
    {
        m_now = [this] { return t; };
        m_playEndSound = [this] { ++sounds; };
        onLiveChange = [this] { ++liveChanges; };
        onFinish = [this](const QString &text) { finishes << text; };
    }
    // Moves only `t` and fires nothing: a run whose time has passed stays active until finished()
    // is called or its real wait ends.
    void advance(double s) { t += std::chrono::duration_cast<ContinuousClock::duration>(std::chrono::duration<double>(s)); }
    using TimerStore::finished;
    using TimerStore::run;
};

} // namespace

TEST(TimerStore, FormatsTheTimeLeftRoundedUp)
{
    // Part of a second counts as a whole one, and the carry goes through: 3599.01 becomes 3600,
    // shown as 1:00:00. 36061 is 10 h, 1 min and 1 s. Negative input reads as zero.
    const struct {
        double seconds;
        const char *text;
    } cases[] = {
        {0, "0:00"},      {0.2, "0:01"},     {4.2, "0:05"},     {600, "10:00"},    {3599, "59:59"},
        {3599.01, "1:00:00"}, {10800, "3:00:00"}, {36000 + 61, "10:01:01"}, {-5, "0:00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TimerStore::format(c.seconds), QString::fromUtf8(c.text)) << c.seconds;
}

TEST(TimerStore, StartsIdleAndReadsZeroLeft)
{
    ClockedTimer timer;
    EXPECT_FALSE(timer.isActive());
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(timer.phase(), TimerStore::Phase::countdown);
    EXPECT_EQ(timer.minutes(), 10);
    EXPECT_EQ(timer.remaining(timer.t + 1h), 0);

    QSignalSpy ends(&timer, &TimerStore::endDateChanged);
    timer.togglePause();
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(timer.liveChanges, 0) << "pausing an idle timer does nothing at all";
    EXPECT_EQ(ends.count(), 0);
}

TEST(TimerStore, PauseFreezesTheSecondsLeftAndResumeKeepsTheTotal)
{
    ClockedTimer timer;
    timer.start(10, TimerStore::Phase::countdown);
    EXPECT_EQ(timer.total(), 600);
    EXPECT_EQ(timer.endDate(), timer.t + 600s);
    EXPECT_EQ(timer.liveChanges, 1);

    // 516.6 of the 600 seconds pass, which leaves 83.4.
    timer.advance(600 - 83.4);
    timer.togglePause();
    ASSERT_TRUE(timer.pausedRemaining());
    EXPECT_NEAR(*timer.pausedRemaining(), 83.4, 1e-6);
    EXPECT_FALSE(timer.endDate());
    EXPECT_TRUE(timer.isActive());
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(timer.liveChanges, 2);

    // An hour is far more than the time left, so a pause that still followed the old end date
    // would read 0 here.
    timer.advance(3600);
    EXPECT_NEAR(timer.remaining(), 83.4, 1e-6) << "a paused timer does not count";

    timer.togglePause();
    EXPECT_FALSE(timer.pausedRemaining());
    ASSERT_TRUE(timer.endDate());
    // Resuming sets a new end date from the current clock, since the old one is long past. The
    // total stays at 600, so progress is still measured against the full run.
    EXPECT_NEAR(seconds(*timer.endDate() - timer.t), 83.4, 1e-6);
    EXPECT_EQ(timer.total(), 600);
    EXPECT_EQ(timer.liveChanges, 3);
}

TEST(TimerStore, ResetReturnsToTheIdleCountdownAndKeepsTheChoices)
{
    ClockedTimer timer;
    // 42 differs from the 25 minutes started below, so a start or reset that overwrote the choice
    // would show.
    timer.setMinutes(42);
    timer.setCompletedPomodoros(2);
    timer.start(25, TimerStore::Phase::work);
    timer.togglePause();
    // Taken after the start and the pause, so the difference below is the reset's own
    // notification.
    const int before = timer.liveChanges;

    timer.reset();
    EXPECT_FALSE(timer.isActive());
    EXPECT_FALSE(timer.pausedRemaining());
    EXPECT_EQ(timer.total(), 0);
    EXPECT_EQ(timer.phase(), TimerStore::Phase::countdown);
    EXPECT_EQ(timer.liveChanges, before + 1);
    EXPECT_EQ(timer.minutes(), 42);
    EXPECT_EQ(timer.completedPomodoros(), 2);
    EXPECT_TRUE(timer.finishes.isEmpty()) << "a reset stops the run silently";
}

TEST(TimerStore, EachKindOfRunEndsWithItsSentenceAndWhatComesNext)
{
    {
        ClockedTimer timer;
        timer.start(1, TimerStore::Phase::countdown);
        // Starts as true, so the check below also fails if the callback is never called.
        bool activeWhenReported = true;
        // Replaces the handler set in the constructor, so it has to record the sentence itself.
        timer.onFinish = [&](const QString &text) {
            activeWhenReported = timer.isActive();
            timer.finishes << text;
        };
        timer.finished();
        EXPECT_EQ(timer.finishes, QStringList{QStringLiteral("Tiempo cumplido")});
        EXPECT_FALSE(activeWhenReported) << "a countdown is idle before its end is reported";
        EXPECT_EQ(timer.sounds, 1);
    }
    {
        ClockedTimer timer;
        timer.setCompletedPomodoros(2);
        timer.start(25, TimerStore::Phase::work);
        // Attached after the count was set to 2, so the one signal seen is the step to 3.
        QSignalSpy count(&timer, &TimerStore::completedPomodorosChanged);
        timer.finished();
        EXPECT_EQ(timer.completedPomodoros(), 3);
        EXPECT_EQ(count.count(), 1);
        EXPECT_EQ(timer.finishes, QStringList{QStringLiteral("Pomodoro 3 terminado · descansa 5 min")});
        EXPECT_EQ(timer.phase(), TimerStore::Phase::rest);
        EXPECT_EQ(timer.total(), 300);
        // The rest starts by itself: 5 minutes, 300 seconds from the unmoved clock.
        EXPECT_EQ(timer.endDate(), timer.t + 300s);
        EXPECT_EQ(timer.sounds, 1);
    }
    {
        ClockedTimer timer;
        timer.start(5, TimerStore::Phase::rest);
        timer.finished();
        EXPECT_EQ(timer.finishes, QStringList{QStringLiteral("Descanso terminado · a por otro")});
        EXPECT_EQ(timer.phase(), TimerStore::Phase::work);
        EXPECT_EQ(timer.total(), 1500);
        EXPECT_TRUE(timer.isRunning());
    }
}

TEST(TimerStore, ARunEndsThroughItsWaitUnlessPausedResetOrReplaced)
{
    ClockedTimer ends;
    ends.start(1, TimerStore::Phase::countdown);
    // Puts a real wait of 30 ms in place of the minute that start() began.
    ends.run(0.03);
    EXPECT_TRUE(test::waitUntil([&] { return !ends.finishes.isEmpty(); }));
    EXPECT_EQ(ends.finishes, QStringList{QStringLiteral("Tiempo cumplido")});

    ClockedTimer paused, reset, replaced;
    for (ClockedTimer *t : {&paused, &reset, &replaced}) {
        t->start(1, TimerStore::Phase::countdown);
        t->run(0.03);
    }
    paused.togglePause();
    reset.reset();
    replaced.start(1, TimerStore::Phase::countdown);

    // A store that goes away takes its wait with it.
    auto *gone = new ClockedTimer;
    // Kept outside the store, so it can still be read after the store is deleted.
    int goneFinishes = 0;
    gone->onFinish = [&](const QString &) { ++goneFinishes; };
    gone->run(0.03);
    delete gone;

    // Five times the 30 ms wait, so one that survived would have fired by now.
    QTest::qWait(150);
    EXPECT_TRUE(paused.finishes.isEmpty());
    EXPECT_TRUE(reset.finishes.isEmpty());
    EXPECT_TRUE(replaced.finishes.isEmpty());
    EXPECT_EQ(goneFinishes, 0);
    // `t` never moved, so the whole 0.03 s is still left at the pause.
    EXPECT_NEAR(*paused.pausedRemaining(), 0.03, 1e-9);
}

TEST(TimerStore, ACountdownAcrossASuspendHasNothingLeftOnWaking)
{
    ClockedTimer timer;
    timer.start(1, TimerStore::Phase::countdown);
    timer.advance(20);
    EXPECT_EQ(TimerStore::format(timer.remaining()), QStringLiteral("0:40"));
    // The continuous clock counts the hours the machine slept.
    timer.advance(2 * 3600);
    // 7220 seconds have passed on a 60-second run, so the plain difference would be -7160; it is
    // held at 0.
    EXPECT_EQ(timer.remaining(), 0);
    EXPECT_EQ(TimerStore::format(timer.remaining()), QStringLiteral("0:00"));
    timer.togglePause();
    EXPECT_EQ(timer.pausedRemaining(), 0.0) << "never a negative time left";
}
