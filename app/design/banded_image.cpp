#include "design/banded_image.h"

#include <QPainter>
#include <QTransform>

#include <algorithm>

namespace velta {

namespace {

// Qt splits a blend of 96 spans or more: an image is a span a row, or three while it is
// scaled with antialiasing (its edges' partial pixels either side).
constexpr int kImageBandRows = 30;

// Draws `draw` over `target` (in the painter's coordinates) band by band.
template<typename Draw>
void drawInImageBands(QPainter &painter, const QRectF &target, const Draw &draw)
{
    const QTransform toDevice = painter.combinedTransform();
    QRect device = toDevice.mapRect(target).toAlignedRect();
    // Bands the clip leaves out would draw nothing.
    if (painter.hasClipping() && toDevice.type() <= QTransform::TxScale)
        device &= toDevice.mapRect(painter.clipBoundingRect()).toAlignedRect();
    if (device.height() <= kImageBandRows || toDevice.type() > QTransform::TxScale || !toDevice.isInvertible()) {
        draw();
        return;
    }
    // Each band is clipped on whole device rows: every pixel comes out as one draw makes it.
    const QTransform toLogical = toDevice.inverted();
    for (int y = device.top(); y <= device.bottom(); y += kImageBandRows) {
        const QRect band(device.left(), y, device.width(), std::min(kImageBandRows, device.bottom() + 1 - y));
        painter.save();
        painter.setClipRect(toLogical.mapRect(QRectF(band)), Qt::IntersectClip);
        draw();
        painter.restore();
    }
}

} // namespace

void drawImageInBands(QPainter &painter, const QRectF &target, const QImage &image, const QRectF &source)
{
    drawInImageBands(painter, target, [&] { painter.drawImage(target, image, source); });
}

void drawImageInBands(QPainter &painter, const QPointF &at, const QImage &image)
{
    drawInImageBands(painter, QRectF(at, image.deviceIndependentSize()), [&] { painter.drawImage(at, image); });
}

} // namespace velta
