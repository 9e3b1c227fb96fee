#include "design/island_surface.h"

#include "design/paint_ratio.h"
#include "shell/velta_style.h"

#include <QBrush>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace velta {

QColor IslandSurface::solid(Preferences::GlassStyle style)
{
    switch (style) {
    case Preferences::GlassStyle::clear:
        return QColor::fromRgbF(0.11f, 0.11f, 0.11f);
    case Preferences::GlassStyle::velta:
        return VeltaStyle::deepBlue();
    case Preferences::GlassStyle::dark:
        break;
    }
    return Qt::black;
}

QImage IslandSurface::bandColumn(double height, double ratio) const
{
    // Black down to the notch's bottom, then a straight fade to clear over 30 points (over
    // what is left when the island is shorter), sampled at each device row's centre.
    const int rows = std::max(1, int(std::ceil(height * ratio)));
    QImage column(1, rows, QImage::Format_ARGB32_Premultiplied);
    const double from = std::min(notchHeight, height) * ratio;
    const double span = (std::min(notchHeight + 30, height) * ratio) - from;
    for (int y = 0; y < rows; ++y) {
        const double t = span > 0 ? std::clamp((y + 0.5 - from) / span, 0.0, 1.0) : 0.0;
        column.setPixel(0, y, qRgba(0, 0, 0, qRound(255 * (1 - t))));
    }
    return column;
}

void IslandSurface::paint(QPainter &painter, const QPainterPath &shape) const
{
    const QRectF r = shape.boundingRect();
    const double e = std::clamp(expanded, 0.0, 1.0);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    if (e < 1) {
        painter.setOpacity(1 - e);
        painter.fillPath(shape, Qt::black);
    }
    if (e > 0) {
        painter.setOpacity(e);
        if (style == Preferences::GlassStyle::velta && glassAvailable) {
            QColor top = VeltaStyle::deepBlue();
            QColor bottom = VeltaStyle::blue();
            QLinearGradient g(r.topLeft(), r.bottomLeft());
            g.setColorAt(0, top);
            g.setColorAt(1, bottom);
            painter.setOpacity(e * (0.35 + 0.65 * tint));
            painter.fillPath(shape, g);
            painter.setOpacity(e);
        }
        QColor fill = solid(style);
        if (style != Preferences::GlassStyle::dark && glassAvailable)
            fill.setAlphaF(float(1 - clarity));
        painter.fillPath(shape, fill);

        // Behind the notch it stays black, fading out over 30 points below it. Drawn from a
        // one-pixel column rather than a gradient: Qt keeps a colour table for every gradient
        // and opacity it fills, and the opening spring would leave dozens of them behind.
        const double ratio = paintRatio(painter);
        QBrush band(bandColumn(r.height(), ratio));
        band.setTransform(QTransform::fromTranslate(r.left(), r.top()).scale(1 / ratio, 1 / ratio));
        painter.fillPath(shape, band);
    }
    painter.restore();
}

} // namespace velta
