#include "island/drop_effect.h"

#include <algorithm>

namespace velta {

std::vector<DropEffect::Keyframe> DropEffect::keyframes(double bounce, bool enabled)
{
    using Kind = Keyframe::Kind;
    if (!enabled)
        return {{Kind::linear, 1.0, 0, {}}};
    const double k = bounce + 0.5;
    // Springs given as (duration, bounce): the response is the duration, the damping
    // fraction is 1 − bounce.
    return {{Kind::cubic, 1 - 0.03 * k, 0.09, {}},
            {Kind::spring, 1 + 0.025 * k, 0.2, Spring{0.5, 0.85}},
            {Kind::spring, 1.0, 0.3, Spring{0.5, 1.0}}};
}

double DropEffect::duration(const std::vector<Keyframe> &frames)
{
    double total = 0;
    for (const Keyframe &f : frames)
        total += f.duration;
    return total;
}

namespace {

// A spring keyframe starts from rest, keeps the spring's shape and lands on its value
// at its end: the spring's shortfall there is made up along a smoothstep.
double springKeyframe(const DropEffect::Keyframe &f, double from, double t)
{
    const double end = f.spring.evaluate(from, 0, f.target, f.duration).value;
    const double now = f.spring.evaluate(from, 0, f.target, t).value;
    const double u = std::clamp(t / f.duration, 0.0, 1.0);
    return now + (f.target - end) * u * u * (3 - 2 * u);
}

} // namespace

double DropEffect::value(const std::vector<Keyframe> &frames, double t)
{
    double from = 1.0;
    if (t <= 0)
        return from;
    for (const Keyframe &f : frames) {
        if (t < f.duration) {
            double u = t / f.duration;
            switch (f.kind) {
            case Keyframe::Kind::linear:
                return from + (f.target - from) * u;
            case Keyframe::Kind::cubic:
                return from + (f.target - from) * u * u * (3 - 2 * u);
            case Keyframe::Kind::spring:
                return springKeyframe(f, from, t);
            }
        }
        t -= f.duration;
        // Every keyframe lands on its value; none carries velocity over.
        from = f.target;
    }
    // The timeline is over: the last keyframe's value holds.
    return frames.empty() ? 1.0 : frames.back().target;
}

} // namespace velta
