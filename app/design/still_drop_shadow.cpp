#include "design/still_drop_shadow.h"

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
    m_source = QPixmap();
    m_shadow = QImage();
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
    const QPointF whole(std::floor(world.dx()), std::floor(world.dy()));
    const Placement placement{world * QTransform::fromTranslate(-whole.x(), -whole.y()),
                              painter->device() ? painter->device()->devicePixelRatioF() : 1.0};
    if (m_source.isNull() || m_shadow.isNull() || !(placement == m_placement)) {
        // In device coordinates, like Qt's effect, so the picture is never scaled.
        QPoint at;
        m_source = sourcePixmap(Qt::DeviceCoordinates, &at, PadToEffectiveBoundingRect);
        if (m_source.isNull())
            return;
        m_at = QPointF(at) - whole;
        m_placement = placement;
        // The picture's alpha, moved by the offset, blurred and filled with the colour.
        QImage moved(m_source.size(), QImage::Format_ARGB32_Premultiplied);
        moved.setDevicePixelRatio(m_source.devicePixelRatio());
        moved.fill(0);
        QPainter mp(&moved);
        mp.setCompositionMode(QPainter::CompositionMode_Source);
        mp.drawPixmap(offset(), m_source);
        mp.end();
        m_shadow = QImage(moved.size(), QImage::Format_ARGB32_Premultiplied);
        m_shadow.setDevicePixelRatio(m_source.devicePixelRatio());
        m_shadow.fill(0);
        QPainter sp(&m_shadow);
        qt_blurImage(&sp, moved, blurRadius(), false, true, 0);
        sp.end();
        sp.begin(&m_shadow);
        sp.setCompositionMode(QPainter::CompositionMode_SourceIn);
        sp.fillRect(m_shadow.rect(), color());
        sp.end();
        ++m_renderCount;
    }
    const QPointF at = m_at + whole;
    painter->setWorldTransform(QTransform());
    painter->drawImage(at, m_shadow);
    painter->drawPixmap(at, m_source);
    painter->setWorldTransform(world);
}

} // namespace velta
