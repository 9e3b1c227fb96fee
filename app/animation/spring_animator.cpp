/*
 * Moves a value along a closed-form spring curve. animateTo records where, when and how fast a
 * motion begins, and the frame clock then calls step, which evaluates the curve from that fixed
 * start, so no error builds up from frame to frame. A motion ends in step once it has settled, or
 * early in jumpTo.
 */
#include "animation/spring_animator.h"

#include "animation/frame_clock.h"

#include <cmath>

namespace velta {

SpringAnimator::SpringAnimator(double value, QObject *parent)
    : QObject(parent)
    , m_value(value)
    , m_target(value)
{
}

void SpringAnimator::run(bool on)
{
    if (on == m_animating)
        return;
    m_animating = on;
    if (on)
        FrameClock::shared().start(this, [this](ContinuousClock::time_point now) { step(now); });
    else
        FrameClock::shared().stop(this);
}

double SpringAnimator::velocity() const
{
    return isAnimating() ? m_velocity : 0.0;
}

void SpringAnimator::animateTo(double target, std::optional<Spring> spring, ContinuousClock::time_point now)
{
    if (!spring) {
        jumpTo(target);
        return;
    }
    // The old curve is sampled before the fields below are overwritten, because stateAt reads
    // them.
    if (isAnimating()) {
        Spring::State current = stateAt(now);
        m_value = current.value;
        m_velocity = current.velocity;
    } else {
        m_velocity = 0;
    }
    m_spring = *spring;
    m_from = m_value;
    m_startVelocity = m_velocity;
    m_target = target;
    m_start = now;
    // Nothing has to move, so the clock is not started and finished() is not emitted from here.
    if (m_value == target && m_velocity == 0)
        return;
    run(true);
}

void SpringAnimator::jumpTo(double value)
{
    bool wasAnimating = isAnimating();
    run(false);
    m_target = value;
    m_velocity = 0;
    if (m_value != value) {
        m_value = value;
        Q_EMIT valueChanged(m_value);
    }
    if (wasAnimating)
        Q_EMIT finished();
}

void SpringAnimator::step(ContinuousClock::time_point now)
{
    Spring::State state = stateAt(now);
    // A thousandth of the distance, but at least 0.001: from 0 to 200 the tolerance is 0.2, from 0
    // to 0.5 it stays 0.001.
    double scale = std::max(1.0, std::fabs(m_target - m_from)) * 1e-3;
    if (Spring::isSettled(state, m_target, scale)) {
        run(false);
        m_velocity = 0;
        if (m_value != m_target) {
            m_value = m_target;
            Q_EMIT valueChanged(m_value);
        }
        Q_EMIT finished();
        return;
    }
    m_velocity = state.velocity;
    if (m_value != state.value) {
        m_value = state.value;
        Q_EMIT valueChanged(m_value);
    }
}

Spring::State SpringAnimator::stateAt(ContinuousClock::time_point now) const
{
    return m_spring.evaluate(m_from, m_startVelocity, m_target, seconds(now - m_start));
}

} // namespace velta
