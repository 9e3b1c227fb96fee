/*
 * Each colour is built on the first call and the same object is returned by reference afterwards.
 */
#include "shell/velta_style.h"

namespace velta {

const QColor &VeltaStyle::blue()
{
    static const QColor c = QColor::fromRgb(10, 100, 255);
    return c;
}

const QColor &VeltaStyle::deepBlue()
{
    static const QColor c = QColor::fromRgb(4, 34, 110);
    return c;
}

} // namespace velta
