#pragma once

#include <QImage>

namespace velta::test {

// How many aligned `ratio` × `ratio` blocks of `image` hold more than one colour. A
// picture drawn at a smaller ratio and enlarged without smoothing has none; drawn at
// `ratio`, every soft edge that is not on the block grid gives some.
inline int splitBlocks(const QImage &image, int ratio = 2)
{
    int split = 0;
    for (int y = 0; y + ratio <= image.height(); y += ratio)
        for (int x = 0; x + ratio <= image.width(); x += ratio) {
            const QRgb first = image.pixel(x, y);
            bool same = true;
            for (int dy = 0; dy < ratio && same; ++dy)
                for (int dx = 0; dx < ratio && same; ++dx)
                    same = image.pixel(x + dx, y + dy) == first;
            split += !same;
        }
    return split;
}

// `size` (in logical pixels) as a picture of `ratio` device pixels to each, cleared to
// `background`: what the island is drawn into on an output of that scale.
inline QImage pictureAtRatio(QSize size, int ratio, QColor background = Qt::white)
{
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(background);
    return image;
}

} // namespace velta::test
