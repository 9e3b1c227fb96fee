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

// One box pass of the given radius along rows (step 1) or columns, every channel.
void boxPass(QImage &image, int radius, bool rows)
{
    const int width = image.width(), height = image.height();
    const int lines = rows ? height : width;
    const int length = rows ? width : height;
    const int window = 2 * radius + 1;
    std::vector<quint32> line(static_cast<size_t>(length));
    for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> quint32 & {
            return rows ? reinterpret_cast<quint32 *>(image.scanLine(l))[i]
                        : reinterpret_cast<quint32 *>(image.scanLine(i))[l];
        };
        for (int i = 0; i < length; ++i)
            line[size_t(i)] = at(i);
        int sums[4] = {0, 0, 0, 0};
        auto add = [&](int i, int sign) {
            if (i < 0 || i >= length)
                return;
            const quint32 p = line[size_t(i)];
            for (int c = 0; c < 4; ++c)
                sums[c] += sign * int((p >> (8 * c)) & 0xff);
        };
        for (int i = -radius; i <= radius; ++i)
            add(i, 1);
        for (int i = 0; i < length; ++i) {
            quint32 p = 0;
            for (int c = 0; c < 4; ++c)
                p |= quint32((sums[c] + window / 2) / window) << (8 * c);
            at(i) = p;
            add(i - radius, -1);
            add(i + radius + 1, 1);
        }
    }
}

struct Layer {
    QRectF area;
    double scale;
    QImage image;
};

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
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(image, radius, true);
        boxPass(image, radius, false);
    }
}

void blurred(QPainter &painter, const QRectF &area, double radius, const std::function<void(QPainter &)> &draw)
{
    Layer l = makeLayer(area, radius);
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
    Layer l = makeLayer(path.boundingRect(), radius);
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
