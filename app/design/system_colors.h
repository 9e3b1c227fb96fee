#pragma once

#include <QColor>

namespace velta::SystemColor {

// The desktop-neutral tints the notices use.
inline QColor orange() { return QColor::fromRgb(255, 149, 0); }
inline QColor green() { return QColor::fromRgb(52, 199, 89); }
inline QColor red() { return QColor::fromRgb(255, 59, 48); }

} // namespace velta::SystemColor
