#pragma once

#include <QColor>
#include <QFont>

#include <algorithm>

namespace velta {

// The system font at a size in points (the island draws one point per pixel) and weight.
inline QFont islandFont(const QFont &base, double px, QFont::Weight weight)
{
    QFont f = base;
    f.setPixelSize(std::max(1, qRound(px)));
    f.setWeight(weight);
    return f;
}

// White at an opacity in 0…1, the island's text colour.
inline QColor whiteAt(double opacity)
{
    QColor c(Qt::white);
    c.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

} // namespace velta
