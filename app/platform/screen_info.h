#pragma once

#include <QRectF>

#include <optional>

class QScreen;

namespace velta {

// What the island needs to know of a screen, in Qt's global coordinates (y grows
// downwards). Linux screens have no camera housing, so the auxiliary top areas (the
// two strips of the top edge beside a notch) are always absent there.
struct ScreenInfo {
    QRectF frame;
    QRectF visibleFrame;
    std::optional<QRectF> auxiliaryTopLeftArea;
    std::optional<QRectF> auxiliaryTopRightArea;

    static ScreenInfo of(const QScreen &screen);
};

} // namespace velta
