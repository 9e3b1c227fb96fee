/*
 * Holds each wallpaper to being a function of its style, the canvas size and the time alone. The
 * first tests pin the geometry helpers to worked numbers; the later ones draw whole pictures and
 * compare pixels. `render` gives the reference picture, `drawLive` has to come close to it, and
 * for the marble `drawMarmolOneByOne` has to match `drawLive` exactly. The tests share no state
 * beyond constants, but `drawLive` takes a scratch image that may be carried from frame to frame,
 * so its reuse is checked too.
 */
#include "wallpapers/wallpaper_renderer.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace velta;
using namespace velta::WallpaperRenderer;

namespace {

const QSizeF full(3456, 2160);

TEST(WallpaperRendererTest, StarZeroOnTheFullCanvas)
{
    // The second arguments lie 0x9E37 apart, one for each draw. The first two draws place the
    // star: 0.1993 × 3456 = 688.7808 across and 0.7773 × 2160 = 1678.968 down. The fourth sets how
    // fast it twinkles.
    constexpr std::uint64_t G = 0x9E3779B1ULL;
    EXPECT_DOUBLE_EQ(starDraw(G, 0xB1FDE), 0.1993);
    EXPECT_DOUBLE_EQ(starDraw(G, 0xBBE15), 0.7773);
    EXPECT_DOUBLE_EQ(starDraw(G, 0xC5C4C), 0.7562);
    EXPECT_DOUBLE_EQ(starDraw(G, 0xCFA83), 0.3547);

    // The twinkle factor swings between 0.3 and 1, so this star's opacity stays between about
    // 0.128 and 0.427 and it never goes out.
    const double t = 1234.5;
    const Star s = star(0, full, t);
    EXPECT_NEAR(s.centre.x(), 688.7808, 1e-4);
    EXPECT_NEAR(s.centre.y(), 1678.968, 1e-3);
    EXPECT_NEAR(s.radius, 2.26364, 1e-5);
    EXPECT_NEAR(s.opacity, 0.42735 * (0.7 * std::abs(std::sin((0.3547 + 0.6) * t)) + 0.3), 1e-9);
}

TEST(WallpaperRendererTest, StarsKeepTheirPlaceAndScaleWithTheWidth)
{
    for (int i : {0, 1, 77, 159}) {
        // The half canvas has the same shape, so a radius that followed anything but the width in
        // proportion would show here. Time is compared on the full canvas alone.
        const Star big = star(i, full, 10), half = star(i, {1728, 1080}, 10), later = star(i, full, 500);
        EXPECT_DOUBLE_EQ(half.radius * 2, big.radius) << i;
        EXPECT_EQ(later.centre, big.centre) << "only the brightness changes with time, star " << i;
        EXPECT_EQ(later.radius, big.radius);
    }
    // Each star has a seed of its own: they are not all in one place.
    EXPECT_NE(star(1, full, 0).centre, star(0, full, 0).centre);
}

TEST(WallpaperRendererTest, RingsGrowOutwardsOneStepApart)
{
    const QSizeF size(1440, 900);
    // The step is 48.96 and the limit 0.62 × 1698.12 = 1052.83, about 21.5 steps. A first ring
    // below about 24.7 therefore leaves room for 22 rings, a later one for 21. At t = 1 it stands
    // at 17.28 (22 rings); at t = 7.3, 126.144 wraps round to 28.224 (21 rings).
    const double step = 0.034 * 1440;
    EXPECT_EQ(ringRadii(size, 0).front(), 0.0);
    for (double t : {1.0, 7.3, 812345678.9}) {
        const std::vector<double> rings = ringRadii(size, t);
        ASSERT_FALSE(rings.empty());
        EXPECT_GE(rings.front(), 0.0) << t;
        EXPECT_LT(rings.front(), step) << t;
        EXPECT_TRUE(rings.size() == 21 || rings.size() == 22) << rings.size();
        EXPECT_NEAR(rings[1] - rings[0], step, 1e-9);
        EXPECT_LT(rings.back(), 0.62 * std::hypot(1440.0, 900.0));
    }
    // 0.012 × W per second.
    EXPECT_NEAR(ringRadii(size, 1).front(), 0.012 * 1440, 1e-9);
}

TEST(WallpaperRendererTest, TideBandHeights)
{
    // Band 0 swings 45 around 558, and at t = 0 it stands at 558 + 45 × sin 1.3, about 601.4. Band
    // 3 swings 36 around 855, so it stays between 819 and 891, inside the 900 high canvas.
    const QSizeF size(1440, 900);
    for (double t : {0.0, 3.0, 1000.0})
        EXPECT_NEAR(bandY(0, 0, size, t), 0.62 * 900 + 0.05 * 900 * std::sin(1.3 + 0.6 * t), 1e-9);
    // The deepest band at the right edge.
    EXPECT_NEAR(bandY(3, 1440, size, 2), 0.95 * 900 + 0.04 * 900 * std::sin(M_PI * 3.1 + 3.1 + 1.2), 1e-9);
}

bool uniform(const QImage &image)
{
    // Needs at least one pixel, since the top left one is what the rest are measured against.
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != first)
                return false;
    return true;
}

TEST(WallpaperRendererTest, EveryStyleIsAPictureOfTheMomentAlone)
{
    const QSize size(192, 120);
    for (Wallpaper w : allWallpapers) {
        SCOPED_TRACE(rawValue(w).toStdString());
        const QImage a = render(w, size, 5000), b = render(w, size, 5000);
        ASSERT_EQ(a.size(), size);
        EXPECT_EQ(a, b) << "the same moment draws the same picture";
        EXPECT_FALSE(uniform(a));
        EXPECT_NE(render(w, size, 5030), a) << "it moves over half a minute";
    }
}

TEST(WallpaperRendererTest, LiveFramesLookLikeTheFullDrawing)
{
    // Not a multiple of the smaller canvases' scale, so their edges must line up too.
    const QSize size(722, 451);
    const double t = 820000017.5;
    for (Wallpaper w : allWallpapers) {
        SCOPED_TRACE(rawValue(w).toStdString());
        const QImage exact = render(w, size, t);
        // `live` starts with undefined pixels and `scratch` as a null image, so `drawLive` has to
        // cover the whole frame and set up its own scratch.
        QImage live(size, QImage::Format_RGB32), scratch;
        drawLive(live, w, t, scratch);
        int largest = 0, off = 0, farOff = 0;
        double sum = 0;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const QRgb a = exact.pixel(x, y), b = live.pixel(x, y);
                // A pixel's difference is that of its worst channel, so a shift in one colour is
                // not averaged away by the other two.
                const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                        std::abs(qBlue(a) - qBlue(b))});
                largest = std::max(largest, d);
                off += d > 6;
                farOff += d > 48;
                sum += d;
            }
        // There are 325622 pixels, so the redrawn styles may have 1628 of them off by more than 6
        // levels and 97 by more than 48. The other styles may have none.
        const double pixels = size.width() * size.height();
        EXPECT_LT(sum / pixels, 1.25);
        // Lines laid on pixel by pixel have their edges smoothed a little differently.
        const bool edgesRedrawn = w == Wallpaper::ondas || w == Wallpaper::marmol;
        EXPECT_LE(off / pixels, edgesRedrawn ? 0.005 : 0.0) << largest;
        // Far off only where the two disagree on a corner's shape: a piece of a line
        // left out shows up here.
        EXPECT_LE(farOff / pixels, edgesRedrawn ? 0.0003 : 0.0) << farOff;
        // The window reuses both images from frame to frame.
        const QImage first = live;
        // By now `live` holds a finished frame and `scratch` is in use; leftovers from either
        // would change the second result.
        drawLive(live, w, t, scratch);
        EXPECT_EQ(live, first);
    }
}

TEST(WallpaperRendererTest, MarbleLaidOnInBlocksIsExactlyThePixelByPixelFrame)
{
    // Widths that leave one, two and three pixels past the last block of four, and
    // lines cut by the frame's edges.
    for (const QSize size : {QSize(97, 61), QSize(722, 451), QSize(1441, 37), QSize(3, 900)}) {
        for (double t : {820000017.5, 5.25}) {
            SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height() << " at " << t);
            // Widths 97 and 1441 leave one pixel over, 722 leaves two, and 3 never fills a block
            // at all.
            QImage blocks(size, QImage::Format_RGB32), single(size, QImage::Format_RGB32), scratch;
            drawLive(blocks, Wallpaper::marmol, t, scratch);
            drawMarmolOneByOne(single, t);
            EXPECT_EQ(blocks, single);
        }
    }
}

TEST(WallpaperRendererTest, EmptyCanvasesDrawNothing)
{
    for (QSize size : {QSize(0, 0), QSize(0, 100), QSize(100, 0)})
        EXPECT_TRUE(render(Wallpaper::marmol, size, 1).isNull());
    // The red fill gives every pixel a known value, so a single stray stroke on a canvas of zero
    // width would break the comparison.
    QImage canvas(20, 20, QImage::Format_RGB32);
    canvas.fill(Qt::red);
    const QImage before = canvas;
    QPainter p(&canvas);
    for (Wallpaper w : allWallpapers)
        draw(p, w, QSizeF(0, 20), 1);
    p.end();
    EXPECT_EQ(canvas, before);
}

TEST(WallpaperRendererTest, FogOnlyDarkensItsBackground)
{
    // The background alone, as the first step of the style draws it.
    const QSize size(160, 100);
    const QImage fog = render(Wallpaper::niebla, size, 77);
    QImage plain(size, QImage::Format_RGB32);
    QPainter p(&plain);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, QColor::fromRgbF(0.97f, 0.98f, 1.0f));
    g.setColorAt(1, QColor::fromRgbF(0.86f, 0.92f, 1.0f));
    p.fillRect(plain.rect(), g);
    p.end();
    int darker = 0;
    // Every third pixel each way gives 54 × 34 = 1836 samples. One level of slack absorbs
    // rounding, while a sample counts as darker only from three levels of red, so rounding alone
    // cannot reach the 100 needed.
    for (int y = 0; y < size.height(); y += 3)
        for (int x = 0; x < size.width(); x += 3) {
            const QColor f = fog.pixelColor(x, y), b = plain.pixelColor(x, y);
            EXPECT_LE(f.red(), b.red() + 1);
            EXPECT_LE(f.green(), b.green() + 1);
            darker += f.red() + 2 < b.red();
        }
    EXPECT_GT(darker, 100);
}

} // namespace
