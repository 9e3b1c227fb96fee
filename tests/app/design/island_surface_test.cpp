#include "design/island_surface.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace velta;

namespace {

QImage canvas(QSize size, double ratio)
{
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    return image;
}

// The surface as it was drawn with a gradient for the band: what the column stands for.
QImage withGradientBand(const QPainterPath &shape, const IslandSurface &surface, double ratio, QSize size)
{
    QImage image = canvas(size, ratio);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(1 - surface.expanded);
    painter.fillPath(shape, Qt::black);
    painter.setOpacity(surface.expanded);
    painter.fillPath(shape, IslandSurface::solid(surface.style));
    const QRectF r = shape.boundingRect();
    QLinearGradient band(r.topLeft(), r.bottomLeft());
    band.setColorAt(0, Qt::black);
    band.setColorAt(std::min(1.0, surface.notchHeight / r.height()), Qt::black);
    band.setColorAt(std::min(1.0, (surface.notchHeight + 30) / r.height()), QColor(0, 0, 0, 0));
    if ((surface.notchHeight + 30) / r.height() < 1)
        band.setColorAt(1, QColor(0, 0, 0, 0));
    painter.fillPath(shape, band);
    return image;
}

QImage painted(const QPainterPath &shape, const IslandSurface &surface, double ratio, QSize size)
{
    QImage image = canvas(size, ratio);
    QPainter painter(&image);
    surface.paint(painter, shape);
    return image;
}

QPainterPath islandShape(const QRectF &r)
{
    QPainterPath path;
    path.addRoundedRect(r, 20, 20);
    return path;
}

int largestDifference(const QImage &a, const QImage &b)
{
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qBlue(p) - qBlue(q)),
                              std::abs(qAlpha(p) - qAlpha(q))});
        }
    return worst;
}

} // namespace

// The surface draws the band from a column of pixels so the opening spring leaves no gradient
// tables behind; it must fade where and as the gradient did, at every size and scale.
TEST(IslandSurfaceTest, TheBandFadesWhereTheGradientDid)
{
    struct Case {
        QRectF island;
        double notch;
        double ratio;
        double expanded;
    };
    for (const Case &c : {Case{{60, 0, 326, 176}, 24, 1, 1}, Case{{80, 0, 290, 37.4}, 32, 1, 0.6},
                          Case{{70, 0, 310, 120.3}, 24, 2, 0.35}, Case{{100, 0, 240, 70}, 38, 1.5, 1},
                          Case{{90, 0, 270, 28}, 32, 2, 0.2}}) {
        IslandSurface surface;
        surface.style = Preferences::GlassStyle::velta;
        surface.expanded = c.expanded;
        surface.notchHeight = c.notch;
        const QPainterPath shape = islandShape(c.island);
        const QSize size(460, 200);
        SCOPED_TRACE(testing::Message() << c.island.height() << " tall at ratio " << c.ratio);
        EXPECT_LE(largestDifference(painted(shape, surface, c.ratio, size),
                                    withGradientBand(shape, surface, c.ratio, size)),
                  16); // partly covered edge pixels blend a few shades apart
    }
}

// What the island really paints: the band and the solid fill, one over the other.
TEST(IslandSurfaceTest, AnOpenIslandIsBlackBehindTheNotchAndFadesBelowIt)
{
    IslandSurface surface;
    surface.expanded = 1;
    surface.style = Preferences::GlassStyle::velta;
    surface.notchHeight = 30;
    QImage image(400, 200, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        surface.paint(painter, islandShape(QRectF(40, 0, 320, 180)));
    }
    EXPECT_EQ(image.pixel(200, 15), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(200, 100), IslandSurface::solid(surface.style).rgb());
    const QRgb middle = image.pixel(200, 45);
    EXPECT_GT(qBlue(middle), 0);
    EXPECT_LT(qBlue(middle), qBlue(IslandSurface::solid(surface.style).rgb()));
}
