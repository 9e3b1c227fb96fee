#include "portal/arrival_layers.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace velta::ArrivalLayers {

namespace {

// Points per layer pixel: about four layer pixels of blur, never finer than half a point.
double layerScale(double radius)
{
    return std::clamp(4.0 / std::max(radius, 0.001), 0.08, 0.5);
}

// One box pass of the given radius along every row of `pixels` (w × h, `stride` words a
// row), every channel, reading from and writing to plain memory.
// A sum over the window as its mean, rounded: multiplied by the window's reciprocal in
// 16-bit fixed point rather than divided, four times a pixel.
inline quint32 meanOf(int sum, quint32 reciprocal)
{
    return (quint32(sum) * reciprocal + 0x8000) >> 16;
}

void boxRows(quint32 *pixels, int w, int h, qsizetype stride, int radius, std::vector<quint32> &line)
{
    const quint32 reciprocal = 65536 / quint32(2 * radius + 1);
    line.resize(std::size_t(w));
    for (int y = 0; y < h; ++y) {
        quint32 *row = pixels + y * stride;
        std::copy(row, row + w, line.begin());
        int sums[4] = {0, 0, 0, 0};
        auto add = [&](int i, int sign) {
            if (i < 0 || i >= w)
                return;
            const quint32 p = line[std::size_t(i)];
            sums[0] += sign * int(p & 0xff);
            sums[1] += sign * int((p >> 8) & 0xff);
            sums[2] += sign * int((p >> 16) & 0xff);
            sums[3] += sign * int(p >> 24);
        };
        for (int i = -radius; i <= radius; ++i)
            add(i, 1);
        for (int i = 0; i < w; ++i) {
            row[i] = meanOf(sums[0], reciprocal) | meanOf(sums[1], reciprocal) << 8 | meanOf(sums[2], reciprocal) << 16
                | meanOf(sums[3], reciprocal) << 24;
            add(i - radius, -1);
            add(i + radius + 1, 1);
        }
    }
}

// The same down the columns, a whole row of running sums at a time so memory is read in order.
void boxColumns(quint32 *pixels, int w, int h, qsizetype stride, int radius, std::vector<int> &sums,
                std::vector<quint32> &copy)
{
    const quint32 reciprocal = 65536 / quint32(2 * radius + 1);
    sums.assign(std::size_t(4 * w), 0);
    copy.assign(pixels, pixels + (h - 1) * stride + w);
    auto add = [&](int y, int sign) {
        if (y < 0 || y >= h)
            return;
        const quint32 *row = copy.data() + y * stride;
        int *s = sums.data();
        for (int x = 0; x < w; ++x, s += 4) {
            const quint32 p = row[x];
            s[0] += sign * int(p & 0xff);
            s[1] += sign * int((p >> 8) & 0xff);
            s[2] += sign * int((p >> 16) & 0xff);
            s[3] += sign * int(p >> 24);
        }
    };
    for (int y = -radius; y <= radius; ++y)
        add(y, 1);
    for (int y = 0; y < h; ++y) {
        quint32 *row = pixels + y * stride;
        const int *s = sums.data();
        for (int x = 0; x < w; ++x, s += 4)
            row[x] = meanOf(s[0], reciprocal) | meanOf(s[1], reciprocal) << 8 | meanOf(s[2], reciprocal) << 16
                | meanOf(s[3], reciprocal) << 24;
        add(y - radius, -1);
        add(y + radius + 1, 1);
    }
}

struct Layer {
    QRectF area;
    double scale;
    QImage image;
};

// What of `area` can show on the painter's device, with room for a blur of `radius`
// to spread in from beyond its edges: lava and sparks fly far off the screen.
QRectF shown(const QPainter &painter, const QRectF &area, double radius)
{
    if (!painter.device())
        return area;
    const QPaintDevice *target = painter.device();
    const QRectF device = painter.worldTransform().inverted().mapRect(
        QRectF(0, 0, target->width(), target->height()));
    return area.intersected(device.adjusted(-2 * radius, -2 * radius, 2 * radius, 2 * radius));
}

Layer makeLayer(QRectF area, double radius)
{
    const double scale = layerScale(radius);
    // Room for the blur to spread beyond what is drawn.
    area = area.adjusted(-2 * radius, -2 * radius, 2 * radius, 2 * radius);
    const QSize pixels(std::max(1, int(std::ceil(area.width() * scale))), std::max(1, int(std::ceil(area.height() * scale))));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return {area, scale, std::move(image)};
}

void beginLayer(QPainter &layer, const Layer &l)
{
    layer.setRenderHint(QPainter::Antialiasing);
    layer.setPen(Qt::NoPen);
    layer.scale(l.scale, l.scale);
    layer.translate(-l.area.topLeft());
}

void composite(QPainter &painter, const Layer &l, QPointF offset = {})
{
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(l.area.translated(offset), l.image);
    painter.restore();
}

} // namespace

void blurImage(QImage &image, double sigma)
{
    if (sigma <= 0.2)
        return;
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Three boxes of width w have the variance of a Gaussian with 4σ² = w² − 1.
    const int radius = std::max(1, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
    quint32 *pixels = reinterpret_cast<quint32 *>(image.bits());
    const qsizetype stride = image.bytesPerLine() / 4;
    std::vector<quint32> line;
    std::vector<int> sums;
    std::vector<quint32> copy;
    for (int pass = 0; pass < 3; ++pass) {
        boxRows(pixels, image.width(), image.height(), stride, radius, line);
        boxColumns(pixels, image.width(), image.height(), stride, radius, sums, copy);
    }
}

void blurred(QPainter &painter, const QRectF &area, double radius, const std::function<void(QPainter &)> &draw)
{
    const QRectF visible = shown(painter, area, radius);
    if (visible.isEmpty())
        return;
    Layer l = makeLayer(visible, radius);
    {
        QPainter layer(&l.image);
        beginLayer(layer, l);
        draw(layer);
    }
    blurImage(l.image, radius * l.scale / 2);
    composite(painter, l);
}

void shadow(QPainter &painter, const QPainterPath &path, const QColor &colour, double radius, QPointF offset)
{
    if (colour.alpha() == 0 || path.isEmpty())
        return;
    const QRectF visible = shown(painter, path.boundingRect().translated(offset), radius).translated(-offset);
    if (visible.isEmpty())
        return;
    Layer l = makeLayer(visible, radius);
    {
        QPainter layer(&l.image);
        beginLayer(layer, l);
        layer.fillPath(path, colour);
    }
    blurImage(l.image, radius * l.scale / 2);
    composite(painter, l, offset);
}

void liquid(QPainter &painter, const std::vector<ArrivalFX::Blob> &blobs, const QColor &colour, double blur)
{
    if (blobs.empty())
        return;
    QRectF bounds;
    for (const ArrivalFX::Blob &blob : blobs)
        bounds |= QRectF(blob.centre.x() - blob.radius, blob.centre.y() - blob.radius, 2 * blob.radius, 2 * blob.radius);
    bounds = shown(painter, bounds, blur);
    if (bounds.isEmpty())
        return;
    Layer l = makeLayer(bounds, blur);
    {
        QPainter layer(&l.image);
        beginLayer(layer, l);
        layer.setBrush(Qt::black);
        for (const ArrivalFX::Blob &blob : blobs)
            layer.drawEllipse(blob.centre, blob.radius, blob.radius);
    }
    blurImage(l.image, blur * l.scale / 2);
    // The cut at half opacity, softened over a few percent so the upscaled edge stays smooth.
    const QRgb solid = colour.rgba();
    for (int y = 0; y < l.image.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(l.image.scanLine(y));
        for (int x = 0; x < l.image.width(); ++x) {
            const double a = qAlpha(row[x]) / 255.0;
            const double cover = std::clamp((a - 0.45) / 0.1, 0.0, 1.0);
            const int alpha = int(std::lround(cover * qAlpha(solid)));
            row[x] = qPremultiply(qRgba(qRed(solid), qGreen(solid), qBlue(solid), alpha));
        }
    }
    composite(painter, l);
}

} // namespace velta::ArrivalLayers
