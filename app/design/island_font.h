#pragma once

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

} // namespace velta
