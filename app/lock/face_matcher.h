#pragma once

#include <QPointF>

#include <optional>
#include <vector>

namespace velta {

enum class LivenessChallenge { blink, turnHead };

// Decides from one frame's eye openness and yaw after another whether the challenge
// was performed: a slow blink against the first six openness values, or a head turned
// past 0.35 rad and back within 0.15 rad.
struct LivenessDetector {
    LivenessChallenge challenge = LivenessChallenge::blink;
    std::vector<double> baseline;
    bool closed = false;
    bool turned = false;
    bool passed = false;

    // True once the challenge is passed; it stays passed.
    bool feed(std::optional<double> eyeOpenness, std::optional<double> yaw);
};

namespace FaceMatcher {

// The largest enrolment distance × 1.35, kept within 0.25…0.8; 0.5 without distances.
float threshold(const std::vector<float> &intraDistances);
// Height over width of one eye's landmark points; none for fewer than four points or
// no width.
std::optional<double> openness(const std::vector<QPointF> &points);

} // namespace FaceMatcher

} // namespace velta
