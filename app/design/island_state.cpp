/*
 * Sets the island's outer size by adding an equal wing on each side of the notch and, in the two
 * open states, a fixed height.
 */
#include "design/island_state.h"

namespace velta {

QSizeF size(IslandState state, const NotchMetrics &metrics, double scale)
{
    double side = 6;
    double height = metrics.height;
    switch (state) {
    case IslandState::resting:
        break;
    case IslandState::compact:
        side = 6 + 34 * scale;
        break;
    case IslandState::activity:
        side = 10 + 58 * scale;
        height += 54;
        break;
    case IslandState::expanded:
        side = 10 + 58 * scale;
        height += 152;
        break;
    }
    // Expanded at scale 1 on a 190 × 24 notch: 190 + 2 × 68 = 326 wide, 24 + 152 = 176 high.
    return {metrics.width + 2 * side, height};
}

} // namespace velta
