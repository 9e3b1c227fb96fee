/*
 * Draws a widget together with its blurred shadow from stored pictures, so a repaint that changes
 * neither only copies them. draw() looks up the picture for the device's pixel ratio and renders
 * it anew when it is empty or was made under a different transform. Whatever alters the look, such
 * as a new colour, blur, offset, size or source, goes through invalidate(), which empties the
 * store, and the next draw() fills it again.
 */
#include "design/still_drop_shadow.h"

#include "design/paint_ratio.h"

#include <QEvent>
#include <QPainter>
#include <QWidget>

#include <cmath>

// QtWidgets' blur, the one its drop-shadow filter uses; exported, though not in a public
// header. Using it keeps the shadow exactly as Qt's effect draws it.
Q_DECL_IMPORT void qt_blurImage(QPainter *p, QImage &blurImage, qreal radius, bool quality, bool alphaOnly,
                                int transposed);

namespace velta {

StillDropShadowEffect::StillDropShadowEffect(QWidget *widget)
    : QGraphicsDropShadowEffect(widget)
{
    widget->installEventFilter(this);
    connect(this, &QGraphicsDropShadowEffect::colorChanged, this, &StillDropShadowEffect::invalidate);
    connect(this, &QGraphicsDropShadowEffect::blurRadiusChanged, this, &StillDropShadowEffect::invalidate);
    connect(this, &QGraphicsDropShadowEffect::offsetChanged, this, &StillDropShadowEffect::invalidate);
}

void StillDropShadowEffect::invalidate()
{
    m_pictures.clear();
}

void StillDropShadowEffect::sourceChanged(ChangeFlags flags)
{
    invalidate();
    QGraphicsDropShadowEffect::sourceChanged(flags);
}

bool StillDropShadowEffect::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize)
        invalidate();
    return QGraphicsDropShadowEffect::eventFilter(watched, event);
}

void StillDropShadowEffect::draw(QPainter *painter)
{
    if (blurRadius() <= 0 && offset().isNull()) {
        drawSource(painter);
        return;
    }
    const QTransform world = painter->worldTransform();
    // Splits the painter's move into whole pixels and a rest: a dx of 12.25 gives 12 here and
    // leaves 0.25 in the placement. A widget moved by whole pixels thus keeps its placement and
    // its picture, while a new fraction, scale or rotation calls for a new one.
    const QPointF whole(std::floor(world.dx()), std::floor(world.dy()));
    const Placement placement{world * QTransform::fromTranslate(-whole.x(), -whole.y()),
                              paintRatio(*painter)};
    Picture &made = m_pictures[placement.pixelRatio];
    if (made.source.isNull() || made.shadow.isNull() || !(placement == made.placement)) {
        // In device coordinates, like Qt's effect, so the picture is never scaled.
        QPoint at;
        made.source = sourcePixmap(Qt::DeviceCoordinates, &at, PadToEffectiveBoundingRect);
        if (made.source.isNull())
            return;
        // Stored without the whole-pixel move, which is added back when drawing, so the picture
        // fits wherever the same placement turns up.
        made.at = QPointF(at) - whole;
        made.placement = placement;
        // The picture's alpha, moved by the offset, blurred and filled with the colour.
        QImage moved(made.source.size(), QImage::Format_ARGB32_Premultiplied);
        moved.setDevicePixelRatio(made.source.devicePixelRatio());
        moved.fill(0);
        QPainter mp(&moved);
        mp.setCompositionMode(QPainter::CompositionMode_Source);
        mp.drawPixmap(offset(), made.source);
        mp.end();
        made.shadow = QImage(moved.size(), QImage::Format_ARGB32_Premultiplied);
        made.shadow.setDevicePixelRatio(made.source.devicePixelRatio());
        made.shadow.fill(0);
        QPainter sp(&made.shadow);
        qt_blurImage(&sp, moved, blurRadius(), false, true, 0);
        sp.end();
        sp.begin(&made.shadow);
        sp.setCompositionMode(QPainter::CompositionMode_SourceIn);
        sp.fillRect(made.shadow.rect(), color());
        sp.end();
        ++m_renderCount;
    }
    const QPointF at = made.at + whole;
    // The pictures are in device pixels already, so the painter's transform must not apply to them
    // a second time.
    painter->setWorldTransform(QTransform());
    painter->drawImage(at, made.shadow);
    painter->drawPixmap(at, made.source);
    painter->setWorldTransform(world);
}

} // namespace velta
