/*
 * Checks the notch outline, the drop animation, the progress bar and the artwork view, each on its
 * own. The pure functions are called with ordinary and extreme values and compared with worked-out
 * numbers. The widgets are resized, sent mouse events and rendered into a QImage that was filled
 * beforehand, so a pixel that differs from the filling was drawn by the widget. Animation times
 * are handed in as values, to DropEffect::value and ProgressBarView::advance, so no test has to
 * wait for a frame.
 */
#include "design/artwork_view.h"
#include "island/drop_effect.h"
#include "island/notch_shape.h"
#include "design/progress_bar_view.h"

#include <QBuffer>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

using namespace velta;

TEST(NotchShapeTest, RadiiShrinkToFitSmallRectangles)
{
    // Ears spread over topRadius at the top; the body below them is narrower by 2t.
    auto bodyWidth = [](const NotchShape &s, QRectF r) {
        const QPainterPath p = s.path(r);
        // Half height lies below the ears and above the bottom corners in the shapes measured
        // here: with {6, 9} on a height of 24 it is y 12, between 6 and 15.
        double y = r.top() + r.height() * 0.5;
        double left = r.left();
        while (left < r.right() && !p.contains(QPointF(left + 0.01, y)))
            left += 0.05;
        // Only the left gap is measured and then doubled, so this relies on a symmetric outline.
        // The scan step of 0.05, doubled, is the tolerance of 0.1 used below.
        return r.width() - 2 * (left - r.left());
    };
    // Two ears of 6 take 12 from 202; two of 10 take 20 from 326.
    EXPECT_NEAR(bodyWidth({6, 9}, {0, 0, 202, 24}), 190, 0.1);
    EXPECT_NEAR(bodyWidth({10, 24}, {0, 0, 326, 176}), 306, 0.1);
    // Narrower than 4 × topRadius: ears of a quarter of the width.
    EXPECT_NEAR(bodyWidth({10, 9}, {0, 0, 20, 40}), 10, 0.1);
    // Bottom radius no more than fits between and below the ears: the path stays inside.
    for (QRectF r : {QRectF(0, 0, 20, 8), QRectF(0, 0, 8, 30), QRectF(0, 0, 4, 2)}) {
        // A bottom radius of 50 fits none of these rectangles, so it has to shrink with the ears.
        // The 1e-9 only absorbs rounding.
        const QRectF bounds = NotchShape{6, 50}.path(r).boundingRect();
        EXPECT_GE(bounds.left(), r.left() - 1e-9);
        EXPECT_LE(bounds.right(), r.right() + 1e-9);
        EXPECT_LE(bounds.bottom(), r.bottom() + 1e-9);
    }
    // The body begins at x 6, so x 7 would be inside it but for the bottom radius of 9.
    const QPainterPath resting = NotchShape{6, 9}.path({0, 0, 202, 24});
    EXPECT_TRUE(resting.contains(QPointF(101, 23.5)));
    EXPECT_FALSE(resting.contains(QPointF(7, 23.5))); // the rounded corner
}

TEST(DropEffectTest, TheKeyframesNarrowThenWidenThenSettle)
{
    // The targets are reached at 0.09, 0.29 and 0.59 seconds, so the three steps last 0.09, 0.2
    // and 0.3.
    const auto frames = DropEffect::keyframes(0.4, true);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NEAR(frames[0].target, 0.973, 1e-12);
    EXPECT_NEAR(frames[1].target, 1.0225, 1e-12);
    EXPECT_EQ(frames[2].target, 1.0);
    EXPECT_NEAR(DropEffect::duration(frames), 0.59, 1e-12);
    EXPECT_NEAR(DropEffect::value(frames, 0.09), 0.973, 1e-9);
    EXPECT_LT(DropEffect::value(frames, 0.05), 1.0);
    double widest = 0;
    // Walks on from the narrowest point in steps of 5 ms: a curve that swung past 1.0225 between
    // two keyframes would give a larger maximum.
    for (double t = 0.09; t < 0.59; t += 0.005)
        widest = std::max(widest, DropEffect::value(frames, t));
    // Each keyframe lands on its value at its time.
    EXPECT_NEAR(widest, 1.0225, 1e-4);
    EXPECT_NEAR(DropEffect::value(frames, 0.29), 1.0225, 1e-9);
    EXPECT_EQ(DropEffect::value(frames, 0.59), 1.0);
    EXPECT_EQ(DropEffect::value(frames, 5), 1.0);

    // With false the effect has no length and the value is exactly 1 at the sampled times, so the
    // same calls work without any movement.
    const auto off = DropEffect::keyframes(0.4, false);
    EXPECT_EQ(DropEffect::duration(off), 0);
    for (double t : {0.0, 0.05, 0.3})
        EXPECT_EQ(DropEffect::value(off, t), 1.0);
}

TEST(ProgressBarViewTest, FormatsSecondsAsMinutesAndSeconds)
{
    struct Row {
        double seconds;
        const char *text;
    };
    // Fractions of a second are dropped, not rounded: 3599.9 stays 59:59. Minutes run on past 60
    // instead of turning into hours, and negative, infinite or NaN input reads 0:00.
    const Row rows[] = {{0, "0:00"},
                        {5.99, "0:05"},
                        {75, "1:15"},
                        {3599.9, "59:59"},
                        {3600, "60:00"},
                        {4500, "75:00"},
                        {-1, "0:00"},
                        {std::numeric_limits<double>::infinity(), "0:00"},
                        {std::numeric_limits<double>::quiet_NaN(), "0:00"}};
    // The check after the loop covers overflow: 150000000000000000 minutes are 9e18 seconds, just
    // under the 9.22e18 a signed 64-bit integer can hold.
    for (const Row &row : rows)
        EXPECT_EQ(ProgressBarView::format(row.seconds), QString::fromLatin1(row.text)) << row.seconds;
    // Beyond any whole number of seconds: still a number, no overflow.
    EXPECT_EQ(ProgressBarView::format(1e300), QStringLiteral("150000000000000000:00"));
}

TEST(ProgressBarViewTest, TheFillAndTheSeekTargetStayInRange)
{
    // A duration of 0 gives an empty bar instead of a division by zero; elapsed times outside the
    // track are clamped to its ends.
    EXPECT_EQ(ProgressBarView::fraction(30, 0), 0);
    EXPECT_EQ(ProgressBarView::fraction(300, 200), 1);
    EXPECT_EQ(ProgressBarView::fraction(-5, 200), 0);
    EXPECT_EQ(ProgressBarView::fraction(50, 200), 0.25);
    // The first argument is a distance from the start of the bar, the second the bar's width; a
    // bar without width gives 0.
    EXPECT_EQ(ProgressBarView::fractionAt(-40, 100), 0);
    EXPECT_EQ(ProgressBarView::fractionAt(140, 100), 1);
    EXPECT_EQ(ProgressBarView::fractionAt(30, 0), 0);
    // A zero, NaN or infinite duration gives 0, so the seek callback gets a finite number.
    // Otherwise the target is the plain product: 0.5 of 240 is 120.
    EXPECT_EQ(ProgressBarView::seekTarget(0.5, 0), 0);
    EXPECT_EQ(ProgressBarView::seekTarget(0.5, std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(ProgressBarView::seekTarget(0.5, std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(ProgressBarView::seekTarget(0.5, 240), 120);
}

TEST(ProgressBarViewTest, ADragSeeksOnceAtReleaseAndAClickSeeksToItsPoint)
{
    QList<double> seeks;
    ProgressBarView bar(10, 200, [&](double s) { seeks.append(s); });
    bar.resize(276, 14); // labels 30 + 8 each side: the bar is 200 wide from x 38
    // x 88 is 50 into the bar, a fraction of 0.25; x 138 is 100 into it, 0.5.
    QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(88, 7));
    QTest::mouseMove(&bar, QPoint(138, 7));
    EXPECT_EQ(bar.dragProgress(), 0.5);
    QTest::mouseMove(&bar, QPoint(400, 7)); // past the end
    EXPECT_EQ(bar.dragProgress(), 1.0);
    EXPECT_TRUE(seeks.isEmpty());
    // x 5 lies 33 before the bar and clamps to 0. The last move stood at 1.0, so the single seek
    // to 0 shows that the release point decides.
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(5, 7)); // released beyond the start
    EXPECT_EQ(seeks, QList<double>{0.0});
    EXPECT_FALSE(bar.dragProgress());

    QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(88, 7));
    EXPECT_EQ(seeks.last(), 50.0);

    // The last recorded seek is 50, so reading 0 after this click means that a bar without a
    // duration still calls back, with 0.
    ProgressBarView empty(30, 0, [&](double s) { seeks.append(s); });
    empty.resize(276, 14);
    QTest::mouseClick(&empty, Qt::LeftButton, {}, QPoint(138, 7));
    EXPECT_EQ(seeks.last(), 0.0);
    EXPECT_EQ(empty.accessibleDescription(), QStringLiteral("0:30 de 0:00"));
}

TEST(ArtworkViewTest, ImagesDecodeAndAnythingElseShowsThePlaceholder)
{
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");

    ArtworkView art(40, 8);
    art.setImage(ArtworkView::decode(png));
    EXPECT_TRUE(art.hasImage());
    QImage shot(40, 40, QImage::Format_ARGB32_Premultiplied);
    shot.fill(Qt::black);
    // DrawChildren alone leaves out the window background, so the black filling survives wherever
    // the view draws nothing.
    art.render(&shot, {}, {}, QWidget::DrawChildren);
    EXPECT_EQ(shot.pixelColor(20, 20), QColor(Qt::red));
    EXPECT_EQ(shot.pixelColor(0, 0), QColor(Qt::black)); // the rounded corner is clipped

    for (const QByteArray &bytes : {QByteArray(), QByteArray("not an image")}) {
        ArtworkView placeholder(40, 8);
        placeholder.setImage(ArtworkView::decode(bytes));
        EXPECT_FALSE(placeholder.hasImage());
        EXPECT_EQ(placeholder.sizeHint(), QSize(40, 40));
        shot.fill(Qt::black);
        placeholder.render(&shot, {}, {}, QWidget::DrawChildren);
        EXPECT_NE(shot.pixelColor(3, 20), QColor(Qt::black)); // the faint fill
    }
}

TEST(ArtworkViewTest, AnImageTooLargeToDecodeIsRefused)
{
    // A valid header claiming 30000 × 30000 pixels: 3.6 GB once decoded.
    QImage small(1, 1, QImage::Format_RGB32);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    small.save(&buffer, "PNG");
    // Writes the number big-endian, as PNG stores it: 30000 is 0x7530 and becomes the bytes 0, 0,
    // 0x75, 0x30.
    auto put32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            png[at + i] = char((v >> (24 - 8 * i)) & 0xff);
    };
    // The signature takes 8 bytes, the first chunk's length and type 8 more, so the width starts
    // at byte 16 and the height at 20.
    put32(16, 30000);
    put32(20, 30000);
    EXPECT_TRUE(ArtworkView::decode(png).isNull());
}

// A 16 × 999,999 image is drawn as its middle: nothing past that is decoded or kept.
TEST(ArtworkViewTest, ALongThinImageKeepsOnlyItsMiddle)
{
    // Besides the two extremes, a mild 3:1 picture has to be cut as well: the 2:1 limit leaves
    // 3000 × 1000 at most 2000 × 1000.
    for (const QSize size : {QSize(16, 999999), QSize(999999, 16), QSize(3000, 1000)}) {
        SCOPED_TRACE(size.width());
        QImage image(size, QImage::Format_Grayscale8);
        image.fill(200);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(image.save(&buffer, "PNG"));
        image = QImage();
        const QImage decoded = ArtworkView::decode(png);
        ASSERT_FALSE(decoded.isNull());
        EXPECT_LE(qint64(decoded.width()) * decoded.height(), ArtworkView::maxPixels);
        EXPECT_LE(std::max(decoded.width(), decoded.height()), 2 * std::min(decoded.width(), decoded.height()));
        // With the short side held to largestSide, the 2:1 limit keeps the long side within twice
        // that.
        const QImage kept = ArtworkView::forViews(decoded);
        EXPECT_LE(std::min(kept.width(), kept.height()), ArtworkView::largestSide);
        EXPECT_LE(std::max(kept.width(), kept.height()), 2 * ArtworkView::largestSide);
        EXPECT_EQ(qGray(kept.pixel(kept.width() / 2, kept.height() / 2)), 200);
    }
}

namespace {

// How many pixels high the capsules are in one column, antialiased edges counted in part.
double capsuleHeight(ProgressBarView &bar, int x)
{
    QImage image(bar.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    bar.render(&image, {}, {}, QWidget::RenderFlags()); // no window background
    // A fully covered pixel adds 1, a half covered edge about 0.5. The sum is a height only where
    // the capsule is opaque, so callers pick a column inside the fill.
    double h = 0;
    for (int y = 0; y < image.height(); ++y)
        h += qAlpha(image.pixel(x, y)) / 255.0;
    return h;
}

} // namespace

TEST(ProgressBarViewTest, TheBarSpringsTallerWhileDraggedExceptUnderReducedMotion)
{
    using namespace std::chrono_literals;
    for (bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduced motion" : "motion");
        // 100 of 200 fills the bar from x 38 to 138, and the press at x 88 pulls the fill back to
        // 88; column 70 stays inside both.
        ProgressBarView bar(100, 200, {});
        bar.setReduceMotion(reduce);
        bar.resize(276, 14);
        const int x = 70; // inside the fill before, during and after the drag
        EXPECT_NEAR(capsuleHeight(bar, x), 4, 0.2);

        const auto t0 = ContinuousClock::now();
        QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(88, 7));
        // Nothing waits here: the spring is moved to a given time. At 60 ms the height must be
        // between the resting 4 and the dragged 6, while reduced motion is already at 6.
        bar.advance(t0 + 60ms);
        const double mid = capsuleHeight(bar, x);
        if (reduce) {
            EXPECT_NEAR(mid, 6, 0.2);
        } else {
            EXPECT_GT(mid, 4.4);
            EXPECT_LT(mid, 5.6);
        }
        bar.advance(t0 + 1s);
        EXPECT_NEAR(capsuleHeight(bar, x), 6, 0.2);

        const auto t1 = ContinuousClock::now();
        QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(88, 7));
        bar.advance(t1 + 60ms);
        // Under reduced motion the bar may be back at 4 by now, so only the spring has a lower
        // bound.
        if (!reduce) {
            EXPECT_GT(bar.trackHeight(), 4.4);
        }
        bar.advance(t1 + 1s);
        EXPECT_NEAR(capsuleHeight(bar, x), 4, 0.2);
    }
}
