/*
 * Turns artwork into two tint colours, the left half's first. Encoded bytes are decoded and handed
 * to the image overload, which converts the pixels to one fixed layout, because the averaging
 * indexes four bytes per pixel. Empty or undecodable artwork gives nothing, not a default colour.
 */
#include "music/artwork_palette.h"

#include <algorithm>

namespace velta::ArtworkPalette {

namespace {

// Average of the raw component values in columns [from, to), without colour management.
std::optional<QColor> average(const QImage &image, int from, int to)
{
    if (from >= to || image.height() == 0)
        return std::nullopt;
    double sum[3] = {0, 0, 0};
    for (int y = 0; y < image.height(); ++y) {
        const uchar *row = image.constScanLine(y);
        for (int x = from; x < to; ++x) {
            sum[0] += row[4 * x];
            sum[1] += row[4 * x + 1];
            sum[2] += row[4 * x + 2];
        }
    }
    const double count = static_cast<double>(to - from) * image.height();
    // Whole bytes, as a one-pixel RGBA8 render would give.
    const QColor raw = QColor::fromRgbF(static_cast<float>(std::round(sum[0] / count) / 255.0),
                                        static_cast<float>(std::round(sum[1] / count) / 255.0),
                                        static_cast<float>(std::round(sum[2] / count) / 255.0));
    float h = 0, s = 0, b = 0;
    raw.getHsvF(&h, &s, &b);
    h = std::max(h, 0.0f); // grey has no hue; Qt says -1
    // A saturation of 0.2 is raised to 0.35 and becomes 0.4025; 0.9 would give 1.035 and is capped
    // at 1. Grey therefore comes out reddish, as hue 0.
    return QColor::fromHsvF(h, std::min(1.0f, 1.15f * std::max(s, 0.35f)), std::max(b, 0.85f), 1.0f);
}

} // namespace

std::optional<QList<QColor>> colors(const QImage &source)
{
    if (source.isNull() || source.width() == 0)
        return std::nullopt;
    // Premultiplied, a fully transparent pixel adds black and still counts, so it darkens the
    // average.
    const QImage image = source.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const int middle = image.width() / 2;
    // Width 1 makes middle 0; the max lets both halves use that single column.
    auto left = average(image, 0, std::max(1, middle));
    auto right = average(image, middle, image.width());
    if (!left || !right)
        return std::nullopt;
    return QList<QColor>{*left, *right};
}

std::optional<QList<QColor>> colors(const std::optional<ArtworkBytes> &artwork)
{
    if (!artwork || artwork->empty())
        return std::nullopt;
    QImage image;
    if (!image.loadFromData(artwork->data(), static_cast<int>(std::min<std::size_t>(artwork->size(), INT_MAX))))
        return std::nullopt;
    return colors(image);
}

} // namespace velta::ArtworkPalette
