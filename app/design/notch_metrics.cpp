#include "design/notch_metrics.h"

#include "design/island_state.h"

#include <algorithm>

namespace velta {

NotchMetrics NotchMetrics::of(const ScreenInfo &screen)
{
    const auto &left = screen.auxiliaryTopLeftArea;
    const auto &right = screen.auxiliaryTopRightArea;
    if (screen.hasNotch())
        return {right->left() - left->right(), left->height(), true};
    // y grows downwards here, so the strip above the visible frame is top − top. The
    // island hangs below a panel there, as high as a menu bar would be: a tall panel
    // does not make a tall black block of it.
    double strip = screen.visibleFrame.top() - screen.frame.top();
    // On a very narrow screen the notch narrows, so the open island at its largest
    // (its wings 2 × (10 + 58 × 1.3) wide) still fits between the screen's edges.
    const double largestWings = size(IslandState::expanded, {0, 0, false}, 1.3).width();
    const double width = std::max(0.0, std::min(190.0, screen.frame.width() - largestWings));
    return {width, std::clamp(strip, 24.0, maxRestingHeight), false};
}

} // namespace velta
