#include "design/artwork_view.h"

#include "design/paint_ratio.h"
#include "design/symbol.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QRect>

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

namespace {

// The part of an image of `size` the views can show: a longer side cut to twice the
// shorter, about the middle.
QRect artworkMiddleOf(QSize size)
{
    const int side = std::min(size.width(), size.height());
    const int width = std::min(size.width(), 2 * side), height = std::min(size.height(), 2 * side);
    return QRect((size.width() - width) / 2, (size.height() - height) / 2, width, height);
}

} // namespace

QImage ArtworkView::decode(const QByteArray &data)
{
    if (data.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(allocationLimitMB);
    // A long thin image is drawn as its middle: only that is decoded (where the format
    // can), and never more than maxPixels.
    const QSize size = reader.size();
    if (size.isValid()) {
        const QRect middle = artworkMiddleOf(size);
        if (middle.size() != size)
            reader.setClipRect(middle);
        if (qint64(middle.width()) * middle.height() > maxPixels)
            reader.setScaledSize(middle.size().scaled(largestSide * 2, largestSide * 2, Qt::KeepAspectRatio));
    }
    return reader.read();
}

QImage ArtworkView::forViews(const QImage &image)
{
    if (image.isNull())
        return image;
    // Whatever lies beyond the middle is never drawn, so it is not kept either.
    const QRect middle = artworkMiddleOf(image.size());
    const QImage shown = middle.size() == image.size() ? image : image.copy(middle);
    if (std::min(shown.width(), shown.height()) <= largestSide)
        return shown;
    return shown.scaled(largestSide, largestSide, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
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
                                        paintRatio(p));
    p.drawPixmap(QPointF(box.center().x() - px / 2.0, box.center().y() - px / 2.0), note);
}

} // namespace velta
