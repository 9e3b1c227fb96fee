#pragma once

#include "platform/screen_info.h"

namespace velta {

// The notch the island hugs: measured between the screen's two auxiliary top areas,
// or, on a screen without one, 190 wide and as high as the top panel strip (at least 24).
struct NotchMetrics {
    double width = 190;
    double height = 24;
    bool hasNotch = false;

    // The tallest a notch-less island rests: the height of a notch.
    static constexpr double maxRestingHeight = 32;

    static NotchMetrics of(const ScreenInfo &screen);

    bool operator==(const NotchMetrics &) const = default;
};

} // namespace velta
