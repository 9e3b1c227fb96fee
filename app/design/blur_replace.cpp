/*
 * Turns the time since content came or went into an opacity, blur radius and scale, and paints a
 * pixmap or a whole widget with them. The ways in and out share one easing curve, so at the same t
 * their opacities add up to 1. Painting blurs only from a radius of half a pixel up. The effect
 * keeps the last look it was given and passes the widget's rendered pixmap through the same
 * drawing routine.
 */
#include "design/blur_replace.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace velta {

namespace BlurReplace {

namespace {

// Eased progress 0…1: quick at first, settling gently.
double eased(double t)
{
    // Clamping holds the end values outside 0 to 0.3 s. At 0.15 s p is 0.5 and the result 0.75, so
    // entering() gives radius 2 and scale 0.985.
    const double p = std::clamp(t / duration, 0.0, 1.0);
    return 1 - (1 - p) * (1 - p);
}

} // namespace

Look entering(double t)
{
    const double e = eased(t);
    return {e, maxRadius * (1 - e), smallScale + (1 - smallScale) * e};
}

Look leaving(double t)
{
    const double e = eased(t);
    return {1 - e, maxRadius * e, 1 - (1 - smallScale) * e};
}

QImage blurred(const QImage &image, double radius)
{
    if (radius < 0.5 || image.isNull())
        return image;
    // Radius 8 gives a factor of 1/5: 100 pixels go down to 20 and back. The max keeps a thin
    // image from reaching zero size.
    const double factor = 1 / (1 + radius / 2);
    const QSize small(std::max(1, int(image.width() * factor)), std::max(1, int(image.height() * factor)));
    QImage out = image.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                     .scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    out.setDevicePixelRatio(image.devicePixelRatio());
    return out;
}

void draw(QPainter &painter, const QPixmap &pixmap, QPointF topLeft, const Look &look)
{
    if (look.opacity <= 0 || pixmap.isNull())
        return;
    const QSizeF size = pixmap.deviceIndependentSize();
    const QPointF centre = topLeft + QPointF(size.width() / 2, size.height() / 2);
    painter.save();
    painter.setOpacity(painter.opacity() * look.opacity);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(centre);
    painter.scale(look.scale * look.squash, look.scale);
    const QPointF origin(-size.width() / 2, -size.height() / 2);
    if (look.squash != 1)
        painter.setRenderHint(QPainter::Antialiasing);
    // blurred() works in image pixels, so the logical radius is multiplied by the pixmap's ratio.
    if (look.radius < 0.5)
        painter.drawPixmap(origin, pixmap);
    else
        painter.drawImage(origin, blurred(pixmap.toImage(), look.radius * pixmap.devicePixelRatio()));
    painter.restore();
}

} // namespace BlurReplace

void BlurReplaceEffect::setLook(const BlurReplace::Look &look)
{
    if (m_look == look)
        return;
    m_look = look;
    update();
}

void BlurReplaceEffect::draw(QPainter *painter)
{
    if (m_look == BlurReplace::Look{}) {
        drawSource(painter);
        return;
    }
    QPoint offset;
    const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
    BlurReplace::draw(*painter, source, offset, m_look);
}

} // namespace velta
