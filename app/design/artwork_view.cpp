#include "design/artwork_view.h"

#include "design/symbol.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace velta {

ArtworkView::ArtworkView(double size, double radius, QWidget *parent)
    : QWidget(parent)
    , m_size(size)
    , m_radius(radius)
{
    setFixedSize(sizeHint());
}

QImage ArtworkView::decode(const QByteArray &data)
{
    if (data.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(allocationLimitMB);
    return reader.read();
}

QImage ArtworkView::forViews(const QImage &image)
{
    if (image.isNull() || std::min(image.width(), image.height()) <= largestSide)
        return image;
    return image.scaled(largestSide, largestSide, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
}

void ArtworkView::setImage(const QImage &image)
{
    // Images share their pixels: this is a cheap comparison when nothing changed.
    if (image.cacheKey() == m_image.cacheKey())
        return;
    m_image = image;
    update();
}

QSize ArtworkView::sizeHint() const
{
    const int s = int(std::ceil(m_size));
    return {s, s};
}

void ArtworkView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(0, 0, m_size, m_size);
    QPainterPath clip;
    clip.addRoundedRect(box, m_radius, m_radius);
    p.setClipPath(clip);
    if (!m_image.isNull()) {
        // Scaled to fill: the shorter side fits, the longer one is cut.
        const QSizeF s = QSizeF(m_image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
        p.drawImage(QRectF(box.center().x() - s.width() / 2, box.center().y() - s.height() / 2, s.width(), s.height()),
                    m_image);
        return;
    }
    p.fillRect(box, QColor(255, 255, 255, 31));
    const int px = int(std::lround(m_size * 0.42));
    const QPixmap note = Symbol::pixmap(QStringLiteral("music.note"), px, QColor(255, 255, 255, 140),
                                        devicePixelRatioF());
    p.drawPixmap(QPointF(box.center().x() - px / 2.0, box.center().y() - px / 2.0), note);
}

} // namespace velta
