#pragma once

#include "shell/preferences.h"

#include <QColor>

class QImage;
class QPainter;
class QPainterPath;
class QRectF;

namespace velta {

// The island's background: black while it is small; the chosen material with a black
// band behind the notch while it is open. `expanded` runs from 0 to 1 during the state
// spring, cross-fading the two.
struct IslandSurface {
    double expanded = 0;
    Preferences::GlassStyle style = Preferences::GlassStyle::clear;
    double clarity = 1.0;
    double tint = 0.6;
    double notchHeight = 24;

    // No desktop material to show through: the solid colour stands in for the glass.
    static constexpr bool glassAvailable = false;

    bool operator==(const IslandSurface &) const = default;

    static QColor solid(Preferences::GlassStyle style);
    // Paints into `shape`, whose bounding rectangle is the island.
    void paint(QPainter &painter, const QPainterPath &shape) const;
    // The black band behind the notch as one column of device pixels, `height` points tall.
    QImage bandColumn(double height, double ratio) const;
};

} // namespace velta
