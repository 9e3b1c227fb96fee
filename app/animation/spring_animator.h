#pragma once

#include "platform/continuous_clock.h"
#include "animation/spring.h"

#include <QObject>

#include <optional>

namespace velta {

// Drives one value along a Spring on the shared frame clock. A new target given
// mid-flight starts from the current value and keeps the current velocity, so a
// reversed gesture bends the motion instead of jerking it. Without a spring
// (reduced motion) the value jumps to the target.
class SpringAnimator : public QObject {
    Q_OBJECT
public:
    explicit SpringAnimator(double value = 0, QObject *parent = nullptr);

    double value() const { return m_value; }
    double velocity() const;
    double target() const { return m_target; }
    bool isAnimating() const { return m_animating; }

    // `now` is the clock's reading unless a test chooses the time.
    void animateTo(double target, std::optional<Spring> spring,
                   ContinuousClock::time_point now = ContinuousClock::now());
    void jumpTo(double value);

    // Advances to the given time; the frame clock calls it, tests choose the time.
    void step(ContinuousClock::time_point now);

Q_SIGNALS:
    void valueChanged(double value);
    void finished();

private:
    Spring::State stateAt(ContinuousClock::time_point now) const;
    void run(bool on);

    Spring m_spring;
    double m_value;
    double m_target;
    double m_from = 0;
    double m_startVelocity = 0;
    double m_velocity = 0;
    ContinuousClock::time_point m_start{};
    bool m_animating = false;
};

} // namespace velta
