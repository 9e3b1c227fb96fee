#pragma once

namespace velta {

// Where the resting screen's top edge appears on the lid at another angle, seen from the
// user's eye: the geometry behind the lid effect's perspective. Lengths in metres.
struct LidProjection {
    double viewerDistance = 0.5; // the eye in front of the resting screen
    double eyeOffset = 0.06;     // the eye above the screen's middle, along the screen
    double screenHeight = 0.19;

    struct Edge {
        double height; // along the lid, as a fraction of the screen height (at most 4)
        double width;  // apparent width of the top edge, 0.05 … 1
    };

    // Angles in degrees from the keyboard. Equal angles give (1, 1); degenerate sight
    // lines give (4, 0.05).
    Edge topEdge(double restAngle, double lidAngle) const;
};

} // namespace velta
