#pragma once

#include "design/notch_metrics.h"

#include <QSizeF>

namespace velta {

// What the island shows: the bare strip around the notch, two small wings, a live
// activity under the notch, or the open island with its pages.
enum class IslandState { resting, compact, activity, expanded };

// The island's outer size for a state. The scale (Preferences::scale) widens only the
// wings; heights never scale, and a resting island is the same at every scale.
QSizeF size(IslandState state, const NotchMetrics &metrics, double scale);

// True for the states the island opens into, which take the opening spring.
inline bool isOpening(IslandState state)
{
    return state == IslandState::activity || state == IslandState::expanded;
}

} // namespace velta
