/*
 * Intersects the sight line from the eye through the resting top edge with the lid at its new
 * angle.
 */
#include "hinge/lid_projection.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velta {

LidProjection::Edge LidProjection::topEdge(double restAngle, double lidAngle) const
{
    constexpr Edge degenerate{4, 0.05};
    const double a = restAngle * std::numbers::pi / 180;
    const double l = lidAngle * std::numbers::pi / 180;
    const double s = screenHeight;
    const double p = viewerDistance;
    const double m = s / 2 + eyeOffset;

    // From the eye to the resting top edge, and the eye's coordinates swapped.
    const double ux = s * std::cos(a) - p * std::sin(a) - m * std::cos(a);
    const double uy = s * std::sin(a) - m * std::sin(a) + p * std::cos(a);
    const double vx = m * std::sin(a) - p * std::cos(a);
    const double vy = p * std::sin(a) + m * std::cos(a);

    const double d = std::sin(l) * ux - std::cos(l) * uy;
    // Near zero, the sight line runs parallel to the lid. The negated test catches NaN as well.
    if (!(std::abs(d) > 1e-9))
        return degenerate;
    // Distance from the hinge along the lid; zero or less would lie behind the hinge.
    const double t = (ux * vx - uy * vy) / d;
    if (!(t > 0))
        return degenerate;

    const double height = t / s;
    // The share of the eye-to-edge distance at which the lid is met: halfway gives 0.5.
    const double width = (std::cos(l) * vx - std::sin(l) * vy) / d;
    return {std::isnan(height) ? 4 : std::min(height, 4.0), std::isnan(width) ? 0.05 : std::clamp(width, 0.05, 1.0)};
}

} // namespace velta
