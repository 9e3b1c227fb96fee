#pragma once

#include <QColor>

namespace velta {

// The brand colours, sRGB, opaque.
struct VeltaStyle {
    static const QColor &blue();     // 10, 100, 255: the accent
    static const QColor &deepBlue(); // 4, 34, 110: dark end of the island's brand gradient
};

} // namespace velta
