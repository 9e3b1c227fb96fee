#include "island/drop_effect.h"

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

double DropEffect::value(const std::vector<Keyframe> &frames, double t)
{
    double from = 1.0;
    double velocity = 0;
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
                return f.spring.evaluate(from, velocity, f.target, t).value;
            }
        }
        t -= f.duration;
        if (f.kind == Keyframe::Kind::spring) {
            Spring::State end = f.spring.evaluate(from, velocity, f.target, f.duration);
            from = end.value;
            velocity = end.velocity;
        } else {
            from = f.target;
            velocity = 0;
        }
    }
    // The timeline is over: the last keyframe's value holds.
    return frames.empty() ? 1.0 : frames.back().target;
}

} // namespace velta
