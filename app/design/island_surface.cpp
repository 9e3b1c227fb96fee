#include "design/island_surface.h"

#include "shell/velta_style.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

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

        // Behind the notch it stays black, fading out over 30 points below it.
        const double h = std::max(1.0, r.height());
        QLinearGradient band(r.topLeft(), r.bottomLeft());
        band.setColorAt(0, Qt::black);
        band.setColorAt(std::min(1.0, notchHeight / h), Qt::black);
        band.setColorAt(std::min(1.0, (notchHeight + 30) / h), QColor(0, 0, 0, 0));
        if ((notchHeight + 30) / h < 1)
            band.setColorAt(1, QColor(0, 0, 0, 0));
        painter.fillPath(shape, band);
    }
    painter.restore();
}

} // namespace velta
