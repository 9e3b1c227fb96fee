/*
 * Holds the numeric rules for judging a face: whether a blink or head turn was performed, how far
 * a print may differ from the enrolled ones, and how open an eye is. The detector keeps its state
 * between frames, while the other two functions depend on their arguments alone.
 */
#include "lock/face_matcher.h"

#include <algorithm>
#include <cmath>

namespace velta {

bool LivenessDetector::feed(std::optional<double> eyeOpenness, std::optional<double> yaw)
{
    if (passed)
        return true;
    if (challenge == LivenessChallenge::turnHead) {
        if (!yaw)
            return false;
        // One frame cannot both turn and come back.
        if (std::abs(*yaw) > 0.35) {
            turned = true;
            return false;
        }
        // Yaws of 0.1, 0.4, 0.3 and 0.1 pass at the last one; 0.3 lies between the limits and
        // changes nothing.
        if (turned && std::abs(*yaw) < 0.15)
            passed = true;
        return passed;
    }
    if (!eyeOpenness)
        return false;
    if (baseline.size() < 6) {
        baseline.push_back(*eyeOpenness);
        return false;
    }
    std::vector<double> sorted = baseline;
    std::sort(sorted.begin(), sorted.end());
    // With six values this is the upper of the middle two. A median of 0.30 means closed below
    // 0.165 and open again above 0.24; the gap keeps small fluctuations from counting as a blink.
    const double median = sorted[sorted.size() / 2];
    if (*eyeOpenness < 0.55 * median)
        closed = true;
    else if (closed && *eyeOpenness > 0.8 * median)
        passed = true;
    return passed;
}

namespace FaceMatcher {

float threshold(const std::vector<float> &intraDistances)
{
    if (intraDistances.empty())
        return 0.5f;
    const float largest = *std::max_element(intraDistances.begin(), intraDistances.end());
    // A largest distance of 0.3 gives 0.405, 0.1 is raised to 0.25, and 0.7 is cut to 0.8.
    return std::min(std::max(largest * 1.35f, 0.25f), 0.8f);
}

std::optional<double> openness(const std::vector<QPointF> &points)
{
    if (points.size() < 4)
        return std::nullopt;
    auto [left, right] = std::minmax_element(points.begin(), points.end(),
                                             [](const QPointF &a, const QPointF &b) { return a.x() < b.x(); });
    auto [low, high] = std::minmax_element(points.begin(), points.end(),
                                           [](const QPointF &a, const QPointF &b) { return a.y() < b.y(); });
    const double width = right->x() - left->x();
    // Written as a negation so that a NaN width is refused too.
    if (!(width > 0))
        return std::nullopt;
    return (high->y() - low->y()) / width;
}

} // namespace FaceMatcher

} // namespace velta
