#pragma once

namespace velta {

// Makes the equalizer page's painted controls known to screen readers: the switch, the
// four presets and the ten band sliders as children of the page, with Spanish names and
// values. Installed once; later calls do nothing.
void installEqualizerPanelAccessibility();

} // namespace velta
