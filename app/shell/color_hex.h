#pragma once

#include <QColor>
#include <QString>

#include <optional>

namespace velta {

// Colours are stored as six hexadecimal digits, red, green, blue ("FF8800").

// Accepts any number of '#' at either end, exactly six hex digits after that (one
// leading sign is tolerated, as the standard unsigned parser does).
std::optional<QColor> colorFromHex(const QString &text);

// Six upper-case digits; components outside 0…1 are clamped first. An invalid
// colour gives the fallback pink "FF2D55".
QString hexText(const QColor &color);

} // namespace velta
