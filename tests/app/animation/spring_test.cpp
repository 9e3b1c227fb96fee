/*
 * Checks spring motion at two levels. The Spring tests pass a start, velocity, target and elapsed
 * time to evaluate() and compare the result with what a damped oscillator must do. The
 * SpringAnimator tests drive an object that holds a current value: one steps it with explicit time
 * points, one jumps without a spring, and the last lets the event loop run it.
 */
#include "animation/spring.h"
#include "animation/spring_animator.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace velta;
using namespace std::chrono_literals;

namespace {

struct Motion {
    double peak;
    Spring::State end;
};

// Samples at 240 steps a second, so the peak is the highest sample, not the exact maximum. It
// starts at `start`, which is what a motion that only falls reports.
Motion run(const Spring &spring, double start, double velocity, double target, double seconds)
{
    Motion m{start, {}};
    for (double t = 0; t <= seconds; t += 1.0 / 240) {
        Spring::State s = spring.evaluate(start, velocity, target, t);
        m.peak = std::max(m.peak, s.value);
        m.end = s;
    }
    return m;
}

} // namespace

TEST(Spring, SettlesAtItsTargetAndOvershootsOnlyBelowCriticalDamping)
{
    struct Case {
        double damping;
        bool overshoots;
    };
    // From rest the overshoot shrinks fast with damping: about 37% at 0.3, 9.5% at 0.6 and 0.8% at
    // 0.84. That last peak, near 100.8, still clears the 100.0001 limit, which leaves room for
    // rounding at 1.0 and above.
    for (Case c : {Case{0.3, true}, Case{0.6, true}, Case{0.84, true}, Case{1.0, false}, Case{1.5, false}}) {
        SCOPED_TRACE(c.damping);
        Spring spring{0.42, c.damping};
        Motion m = run(spring, 0, 0, 100, 6);
        EXPECT_TRUE(Spring::isSettled(m.end, 100, 0.01)) << m.end.value << " " << m.end.velocity;
        EXPECT_EQ(m.peak > 100.0001, c.overshoots) << m.peak;
    }
}

TEST(Spring, ResponseIsThePeriodOfTheUndampedOscillation)
{
    Spring spring{0.5, 0};
    // Without damping the value returns to its start after exactly one response.
    EXPECT_NEAR(spring.evaluate(10, 0, 0, 0.5).value, 10, 1e-9);
    // Half a response is half a turn, cos(π) = -1, so 10 becomes -10.
    EXPECT_NEAR(spring.evaluate(10, 0, 0, 0.25).value, -10, 1e-9);
}

TEST(Spring, VelocityIsTheDerivativeOfTheValue)
{
    for (double damping : {0.5, 1.0, 1.7}) {
        Spring spring{0.4, damping};
        for (double t : {0.01, 0.1, 0.3}) {
            double h = 1e-6;
            // Central difference around t. The smallest t, 0.01, is far larger than h, so both
            // samples lie after the start.
            double numeric = (spring.evaluate(0, 35, 80, t + h).value - spring.evaluate(0, 35, 80, t - h).value) / (2 * h);
            EXPECT_NEAR(spring.evaluate(0, 35, 80, t).velocity, numeric, 1e-3) << damping << " " << t;
        }
    }
}

TEST(Spring, StartsFromTheGivenValueAndVelocity)
{
    // Just after the start the motion still has the value and velocity it was given, in each
    // damping regime and whichever way it starts moving.
    struct Start {
        double from, velocity, target;
    };
    for (double damping : {0.0, 0.5, 1.0, 1.7}) {
        Spring spring{0.4, damping};
        for (Start s : {Start{0, 35, 80}, Start{100, -240, 0}, Start{-20, 0, 50}}) {
            SCOPED_TRACE(testing::Message() << damping << " " << s.from << " " << s.velocity);
            // In 1e-9 s a velocity of -240 moves the value by 2.4e-7, inside the 1e-6 allowed
            // below.
            Spring::State at = spring.evaluate(s.from, s.velocity, s.target, 1e-9);
            EXPECT_NEAR(at.value, s.from, 1e-6);
            EXPECT_NEAR(at.velocity, s.velocity, 1e-4);
        }
    }
}

TEST(SpringAnimator, ARetargetKeepsTheCurrentValueAndVelocity)
{
    SpringAnimator animator(0);
    Spring spring{0.42, 0.84};
    ContinuousClock::time_point t0 = ContinuousClock::now();
    animator.animateTo(100, spring, t0);
    animator.step(t0 + 100ms);
    double value = animator.value();
    double velocity = animator.velocity();
    // The check after the retarget needs upward motion: with no velocity left, the value could not
    // rise first.
    ASSERT_GT(velocity, 0);

    animator.animateTo(-50, spring, t0 + 100ms);
    EXPECT_DOUBLE_EQ(animator.value(), value);
    EXPECT_DOUBLE_EQ(animator.velocity(), velocity);
    // Still carried forward for a moment before the new target pulls it back.
    animator.step(t0 + 101ms);
    EXPECT_GT(animator.value(), value);

    // Made after the retarget, so it counts just the finish of the motion to -50.
    QSignalSpy finished(&animator, &SpringAnimator::finished);
    animator.step(t0 + 10s);
    EXPECT_DOUBLE_EQ(animator.value(), -50);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(animator.isAnimating());
}

TEST(SpringAnimator, WithoutASpringTheValueJumps)
{
    SpringAnimator animator(3);
    QSignalSpy changed(&animator, &SpringAnimator::valueChanged);
    animator.animateTo(9, std::nullopt);
    EXPECT_DOUBLE_EQ(animator.value(), 9);
    EXPECT_FALSE(animator.isAnimating());
    EXPECT_EQ(changed.count(), 1);
}

TEST(SpringAnimator, RunsOnItsOwnTimerUntilSettled)
{
    SpringAnimator animator(0);
    QSignalSpy finished(&animator, &SpringAnimator::finished);
    animator.animateTo(1, Spring{0.1, 1.0});
    // wait() runs the event loop that the animator's timer depends on, and returns false if no
    // signal comes within 3 seconds.
    EXPECT_TRUE(finished.wait(3000));
    EXPECT_DOUBLE_EQ(animator.value(), 1);
}
