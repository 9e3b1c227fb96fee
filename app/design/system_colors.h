#pragma once

#include <QColor>

namespace velta::SystemColor {

// The desktop-neutral tints the notices use.
inline QColor orange() { return QColor::fromRgb(255, 149, 0); }
inline QColor green() { return QColor::fromRgb(52, 199, 89); }
inline QColor red() { return QColor::fromRgb(255, 59, 48); }
inline QColor yellow() { return QColor::fromRgb(255, 204, 0); }
inline QColor cyan() { return QColor::fromRgb(50, 173, 230); }
inline QColor blue() { return QColor::fromRgb(0, 122, 255); }
inline QColor purple() { return QColor::fromRgb(175, 82, 222); }
inline QColor pink() { return QColor::fromRgb(255, 45, 85); }

// White at an opacity from 0 to 1: text and fills over the black island.
inline QColor white(double alpha)
{
    QColor c(Qt::white);
    c.setAlphaF(float(alpha));
    return c;
}

} // namespace velta::SystemColor
