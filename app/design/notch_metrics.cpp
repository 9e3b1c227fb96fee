#include "design/notch_metrics.h"

#include <algorithm>

namespace velta {

NotchMetrics NotchMetrics::of(const ScreenInfo &screen)
{
    const auto &left = screen.auxiliaryTopLeftArea;
    const auto &right = screen.auxiliaryTopRightArea;
    if (left && right && left->width() > 0 && right->width() > 0)
        return {right->left() - left->right(), left->height(), true};
    // y grows downwards here, so the strip above the visible frame is top − top.
    double strip = screen.visibleFrame.top() - screen.frame.top();
    return {190, std::max(24.0, strip), false};
}

} // namespace velta
