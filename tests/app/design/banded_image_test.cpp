/*
 * Paints the same generated picture twice under the same painter settings, once with a plain
 * drawImage and once with drawImageInBands, and requires the two results to match pixel for pixel.
 * The cases vary the transform, smoothing, opacity, pixel density and source part, which are what
 * could make a seam between bands visible.
 */
#include "design/banded_image.h"

#include <QImage>
#include <QPainter>
#include <QTransform>

#include <gtest/gtest.h>

#include <functional>

using namespace velta;

namespace {

// A picture tall enough to be drawn in several bands, with something different on every
// row and column so a band drawn off by a row shows.
QImage bandedPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Alpha runs from 60 to 255, so most pixels are translucent and a row painted by two
            // bands would blend twice and show.
            const int a = 60 + (x * 7 + y * 13) % 196;
            image.setPixel(x, y, qPremultiply(qRgba((x * 5) % 256, (y * 3) % 256, (x + y) % 256, a)));
        }
    }
    return image;
}

// Sizes are logical: 300 by 320 becomes 600 by 640 pixels at ratio 2, while the drawing code keeps
// its coordinates. The opaque background gives translucent pixels something to blend with.
QImage drawnOn(qreal ratio, const std::function<void(QPainter &)> &draw)
{
    QImage out(QSize(300, 320) * ratio, QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(ratio);
    out.fill(QColor(20, 40, 60));
    QPainter p(&out);
    draw(p);
    p.end();
    return out;
}

struct BandCase {
    const char *name;
    qreal ratio;
    QTransform world;
    bool smooth;
    double opacity;
    QRectF source; // empty: the whole picture at a point
};

} // namespace

TEST(BandedImage, DrawsEveryPixelAsOneDrawDoes)
{
    const QImage picture = bandedPicture(230, 250);
    // The first shrunk case starts at y 211.4 + 0.96 × 20 = 230.6 and is 240 high, so it also runs
    // off the bottom of the 320-high image.
    const BandCase cases[] = {
        {"plain", 1, {}, false, 1, {}},
        {"moved by a fraction", 1, QTransform::fromTranslate(3.4, 7.6), false, 0.55, {}},
        {"shrunk and smooth", 1, QTransform::fromTranslate(12, 211.4).scale(0.96, 0.96), true, 0.8, {}},
        {"a part of it", 1, QTransform::fromTranslate(5, 9), false, 0.4, QRectF(17, 3, 150, 230)},
        {"twice as dense", 2, QTransform::fromTranslate(4, 6), false, 1, {}},
        {"twice as dense, shrunk", 2, QTransform::fromTranslate(4, 6.25).scale(0.96, 0.96), true, 1, {}},
    };
    for (const BandCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto setUp = [&](QPainter &p) {
            p.setWorldTransform(c.world);
            p.setRenderHint(QPainter::SmoothPixmapTransform, c.smooth);
            p.setOpacity(c.opacity);
        };
        // The target has the source's size, so any scaling comes from the world transform alone.
        const QRectF target(QPointF(10, 20), c.source.isEmpty() ? QSizeF(picture.size()) : c.source.size());
        const QImage once = drawnOn(c.ratio, [&](QPainter &p) {
            setUp(p);
            if (c.source.isEmpty())
                p.drawImage(QPointF(10, 20), picture);
            else
                p.drawImage(target, picture, c.source);
        });
        const QImage banded = drawnOn(c.ratio, [&](QPainter &p) {
            setUp(p);
            if (c.source.isEmpty())
                drawImageInBands(p, QPointF(10, 20), picture);
            else
                drawImageInBands(p, target, picture, c.source);
        });
        EXPECT_EQ(banded, once);
        // Two blank images would be equal as well, so the result is also compared with the bare
        // background.
        EXPECT_NE(once, drawnOn(c.ratio, [](QPainter &) {})) << "the picture was drawn";
    }
}
