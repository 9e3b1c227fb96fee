/*
 * Solves a damped spring in closed form, giving value and speed at any time directly from the
 * starting state. With no stepping, errors do not build up and uneven frame times do not matter.
 * The damping fraction selects one of three formulas, all working on the distance from the target.
 */
#include "animation/spring.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velta {

Spring::State Spring::evaluate(double from, double velocity, double target, double t) const
{
    const double x0 = from - target;
    const double v0 = velocity;
    if (t <= 0)
        return {from, velocity};
    // Keeps a zero or negative response from dividing by zero or reversing the motion.
    const double period = std::max(response, 1e-6);
    const double omega = 2 * std::numbers::pi / period;
    const double zeta = std::max(dampingFraction, 0.0);

    double x = 0;
    double v = 0;
    if (zeta < 1) {
        const double wd = omega * std::sqrt(1 - zeta * zeta);
        const double decay = std::exp(-zeta * omega * t);
        const double a = x0;
        // Chosen so that the speed at t = 0, b * wd - zeta * omega * a, comes out as v0.
        const double b = (v0 + zeta * omega * x0) / wd;
        const double c = std::cos(wd * t);
        const double s = std::sin(wd * t);
        x = decay * (a * c + b * s);
        v = decay * ((b * wd - zeta * omega * a) * c - (a * wd + zeta * omega * b) * s);
    } else if (zeta == 1) {
        const double decay = std::exp(-omega * t);
        const double b = v0 + omega * x0;
        x = (x0 + b * t) * decay;
        v = (b - omega * (x0 + b * t)) * decay;
    } else {
        // Above 0 here; at a damping of exactly 1 it would be 0, making r1 and r2 equal and the
        // division below fail.
        const double root = std::sqrt(zeta * zeta - 1);
        const double r1 = -omega * (zeta - root);
        const double r2 = -omega * (zeta + root);
        const double c2 = (v0 - r1 * x0) / (r2 - r1);
        const double c1 = x0 - c2;
        x = c1 * std::exp(r1 * t) + c2 * std::exp(r2 * t);
        v = c1 * r1 * std::exp(r1 * t) + c2 * r2 * std::exp(r2 * t);
    }
    return {target + x, v};
}

bool Spring::isSettled(const State &state, double target, double epsilon)
{
    // Both tests are needed, as a spring crossing its target at speed is not at rest. An epsilon
    // of 0.01 asks for a speed below 0.1.
    return std::fabs(state.value - target) < epsilon && std::fabs(state.velocity) < epsilon * 10;
}

} // namespace velta
