#pragma once

namespace velta {

// A damped spring described the way designers tune it: the response is the period of
// the undamped oscillation in seconds, the damping fraction 1 means no overshoot,
// below 1 overshoots, above 1 creeps. Unit mass, so stiffness = (2π / response)².
struct Spring {
    double response = 0.5;
    double dampingFraction = 0.825;

    struct State {
        double value = 0;
        double velocity = 0;
    };

    // Where a motion that starts at `from` with `velocity` (units per second) towards
    // `target` is after `t` seconds. Closed form, so any time can be asked directly.
    State evaluate(double from, double velocity, double target, double t) const;

    // True when the motion has come to rest within `epsilon` of the target.
    static bool isSettled(const State &state, double target, double epsilon = 1e-3);

    bool operator==(const Spring &) const = default;
};

} // namespace velta
