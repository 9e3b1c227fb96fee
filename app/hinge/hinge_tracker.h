#pragma once

#include "platform/continuous_clock.h"

#include <optional>

namespace velta {

// Learns the angle at which the lid is normally kept open from the stream of readings:
// the first reading of 45 degrees or more at once, later any position held within 2
// degrees for 1.2 seconds (never one below 45).
struct HingeTracker {
    std::optional<double> resting;
    std::optional<double> candidate;
    std::optional<ContinuousClock::time_point> candidateSince;

    void update(double angle, ContinuousClock::time_point at);
};

} // namespace velta
