#pragma once

#include <QRectF>
#include <QString>

class QPainter;

namespace velta::WeatherSymbol {

// Draws a weather symbol ("sun.max.fill", "cloud.rain.fill", …) in its own colours —
// yellow sun, white cloud, blue rain — centred in `box`. Unknown names draw a cloud.
void draw(QPainter &painter, const QString &name, const QRectF &box);

} // namespace velta::WeatherSymbol
