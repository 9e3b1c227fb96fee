#include "hinge/hinge_tracker.h"

#include <cmath>

namespace velta {

namespace {
constexpr double kMinimumResting = 45;
constexpr double kBand = 2;
constexpr double kSteadySeconds = 1.2;
} // namespace

void HingeTracker::update(double angle, ContinuousClock::time_point at)
{
    if (!resting && angle >= kMinimumResting)
        resting = angle;

    if (candidate && std::abs(angle - *candidate) <= kBand) {
        // Once a steady period has lasted long enough, every reading inside the band
        // moves the resting angle.
        if (candidateSince && seconds(at - *candidateSince) >= kSteadySeconds && angle >= kMinimumResting)
            resting = angle;
        return;
    }
    candidate = angle;
    candidateSince = at;
}

} // namespace velta
