/*
 * Checks how a closing lid tilts, blurs and darkens the captured picture, from the geometry up to
 * finished pixels. LidProjection turns a rest angle and a lid angle into the size of the top edge,
 * and HoloLayerView::look() turns a fold into plain numbers that can be tested without drawing.
 * The render tests call setImages(), then update(), then paint, because a view that has had no
 * update() paints black. The last test compares the view's frame with one that QPainter composes
 * from the same look.
 */
#include "hinge/holo_layer_view.h"

#include "hinge/hinge_controller.h"
#include "hinge/lid_projection.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// A lid at its rest angle must project onto itself, so height and width, given as fractions of the
// flat screen, are both 1 whatever the rest angle is.
TEST(LidProjectionTest, EqualAnglesGiveTheFlatScreen)
{
    for (const double rest : {60.0, 90.0, 107.0, 110.0, 135.0}) {
        const auto edge = LidProjection{0.5, 0.06, 0.19}.topEdge(rest, rest);
        EXPECT_NEAR(edge.height, 1, 1e-9) << rest;
        EXPECT_NEAR(edge.width, 1, 1e-9) << rest;
    }
}

TEST(LidProjectionTest, WorkedExampleAndDegenerateSightLines)
{
    // The lid angle is the rest angle less a softened fold: 34 * tanh(10 / 34) is about 9.72, so a
    // fold of 10 puts the lid at about 97.28 degrees. The same 9.72 comes back as apparentAngle in
    // the look test below.
    const auto edge = LidProjection{0.5, 0.06, 0.19}.topEdge(107, 107 - 34 * std::tanh(10.0 / 34));
    EXPECT_NEAR(edge.height, 1.0025, 5e-4);
    EXPECT_NEAR(edge.width, 0.9357, 5e-4);
    // The lid folded far back behind the eye's line: no crossing in front of the hinge.
    const auto behind = LidProjection{0.5, 0.06, 0.19}.topEdge(107, -60);
    EXPECT_EQ(behind.height, 4);
    EXPECT_EQ(behind.width, 0.05);
}

TEST(HoloLayerViewTest, LookOfTheWorkedExamples)
{
    const QSizeF size(1512, 982);
    const auto ten = HoloLayerView::look(size, 10, 107, 0.19);
    EXPECT_NEAR(ten.apparentAngle, 9.72, 0.005);
    // The hinge edge stays; the top edge rises to Y ≈ 984.5 and narrows to start at X0 ≈ 48.6.
    const QPointF topLeft = ten.pane.map(QPointF(0, 0));
    const QPointF topRight = ten.pane.map(QPointF(1512, 0));
    // The width of 0.9357 from the projection test leaves 1512 * 0.0643 / 2, about 48.6, on either
    // side. The height of 1.0025 puts the top edge about 984.5 above the hinge, so with y pointing
    // down it lies near -2.5, just outside the view.
    EXPECT_NEAR(topLeft.x(), 48.6, 0.1);
    EXPECT_NEAR(topLeft.y(), 982 - 984.5, 0.1);
    EXPECT_NEAR(topRight.x(), 1512 - 48.6, 0.1);
    EXPECT_NEAR(ten.pane.map(QPointF(0, 982)).x(), 0, 1e-9);
    EXPECT_NEAR(ten.pane.map(QPointF(1512, 982)).y(), 982, 1e-9);
    EXPECT_NEAR(ten.cornerRadius, 8.1, 0.05);
    EXPECT_EQ(ten.borderWidth, 1);
    EXPECT_NEAR(ten.sharpTopAlpha, 0.46, 0.005);
    EXPECT_EQ(ten.frostedTopAlpha, 1);
    // Both shades follow the real fold, not the softened 9.72: the top shade is 0.7 * 10 / 60,
    // about 0.117, and the backdrop is 0.45 + 0.5 * 10 / 60, about 0.533.
    EXPECT_NEAR(ten.shadeTop, 0.117, 5e-4);
    EXPECT_NEAR(ten.backdropShade, 0.533, 5e-4);
    EXPECT_EQ(ten.blackout, 0);

    const auto sixty = HoloLayerView::look(size, 60, 107, 0.19);
    EXPECT_NEAR(sixty.blackout, 0.319, 5e-4);
    EXPECT_NEAR(sixty.shadeTop, 0.7, 1e-6);
    EXPECT_NEAR(sixty.shadeMiddle, 0.12, 1e-6);
    EXPECT_NEAR(sixty.backdropShade, 0.95, 1e-6);
    EXPECT_EQ(sixty.cornerRadius, 24);
    EXPECT_EQ(HoloLayerView::look(size, 100, 107, 0.19).blackout, 1);

    // A low rest angle blacks out from a fold of 55.
    EXPECT_EQ(HoloLayerView::look(size, 55, 60, 0.19).blackout, 1);
    EXPECT_LT(HoloLayerView::look(size, 54, 60, 0.19).blackout, 1);

    // The pane's shape stops changing for large folds; shading and blackout do not.
    const auto huge = HoloLayerView::look(size, 1000, 107, 0.19);
    EXPECT_LE(huge.apparentAngle, 34);
    EXPECT_EQ(huge.blackout, 1);
}

// Zero, negative and NaN folds must give the same flat look. NaN is a case of its own because
// comparisons with it are false, so a plain fold <= 0 check would let it through into the
// transform.
TEST(HoloLayerViewTest, NoFoldIsTheFlatPicture)
{
    const QSizeF size(1512, 982);
    for (const double fold : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
        for (const double rest : {60.0, 107.0, 130.0}) {
            const auto flat = HoloLayerView::look(size, fold, rest, 0.19);
            EXPECT_EQ(flat.apparentAngle, 0);
            EXPECT_TRUE(flat.pane.isIdentity()) << fold << " " << rest;
            EXPECT_EQ(flat.cornerRadius, 0);
            EXPECT_EQ(flat.borderWidth, 0);
            EXPECT_EQ(flat.sharpTopAlpha, 1);
            EXPECT_EQ(flat.frostedTopAlpha, 1);
            EXPECT_EQ(flat.shadeTop, 0);
            EXPECT_NEAR(flat.backdropShade, 0.45, 1e-6);
            EXPECT_EQ(flat.blackout, 0);
        }
    }
}

// Gives the view three pictures that differ by colour channel, so one pixel tells which layers
// reached it. The sharp one has no red, green from 40 to 239 and blue up to 39; the light blur is
// pure red and the strong blur pure blue.
class HoloRenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sharp = QImage(320, 200, QImage::Format_RGB32);
        for (int y = 0; y < sharp.height(); ++y)
            for (int x = 0; x < sharp.width(); ++x)
                sharp.setPixel(x, y, qRgb(0, 40 + x * 200 / 320, y / 5));
        QImage frosted(80, 50, QImage::Format_RGB32);
        frosted.fill(qRgb(255, 0, 0));
        QImage deep(80, 50, QImage::Format_RGB32);
        deep.fill(qRgb(0, 0, 255));
        view.resize(sharp.size());
        view.setImages(sharp, frosted, deep);
    }

    QImage frame(double fold)
    {
        view.update(fold, 107, 0.19);
        QImage image(view.size(), QImage::Format_RGB32);
        image.fill(Qt::magenta);
        QPainter painter(&image);
        view.paintFrame(painter);
        return image;
    }

    QImage sharp;
    HoloLayerView view;
};

TEST_F(HoloRenderTest, BlackUntilTheFirstUpdate)
{
    QImage image(view.size(), QImage::Format_RGB32);
    QPainter painter(&image);
    view.paintFrame(painter);
    painter.end();
    EXPECT_EQ(image.pixel(160, 100), qRgb(0, 0, 0));
}

TEST_F(HoloRenderTest, FlatAndBlackEnds)
{
    // QImage compares by content, so the unfolded frame must equal the source with no resampling
    // and no shade left in it.
    EXPECT_EQ(frame(0), sharp);
    const QImage closed = frame(100);
    for (int y = 0; y < closed.height(); y += 7)
        for (int x = 0; x < closed.width(); x += 7)
            ASSERT_EQ(closed.pixel(x, y), qRgb(0, 0, 0)) << x << "," << y;
}

TEST_F(HoloRenderTest, PaneTiltsOverItsBlurredSurroundings)
{
    // Top corners lie outside the narrowed pane: the darkened strong blur.
    const QImage twenty = frame(20);
    const QColor corner = twenty.pixelColor(1, 2);
    EXPECT_EQ(corner.red(), 0);
    // The backdrop shade at a fold of 20 is about 0.617, which brings the pure blue of 255 down to
    // about 98.
    EXPECT_NEAR(corner.blue(), 255 * (1 - (0.5 * 20 / 60 + 0.45)), 3);
    // The hinge edge keeps the sharp picture (just inside the pane's faint border).
    for (const int x : {40, 160, 280}) {
        const QColor hinge = twenty.pixelColor(x, 197);
        const QColor expected = sharp.pixelColor(x, 197);
        EXPECT_LE(std::abs(hinge.red() - expected.red()) + std::abs(hinge.green() - expected.green())
                      + std::abs(hinge.blue() - expected.blue()),
                  12)
            << x;
    }
    // Near the top the sharp picture gives way to the light blur (red here), which in
    // turn gives way to the strong one (blue).
    struct Top {
        double fold;
        int redMin, redMax, blueMin, blueMax;
    };
    // The ranges follow the hand-over: at 10 red is strong with hardly any blue, at 20 both show,
    // at 40 blue leads. Unfaded, the sharp picture's green at this spot would be 40 + 160 * 200 /
    // 320 = 140, above the limit of 120.
    for (const Top &top : {Top{10, 100, 255, 0, 20}, Top{20, 80, 255, 50, 255}, Top{40, 0, 40, 100, 255}}) {
        const QColor pixel = frame(top.fold).pixelColor(160, 6);
        EXPECT_LT(pixel.green(), 120) << top.fold; // the sharp picture's green has faded
        EXPECT_GE(pixel.red(), top.redMin) << top.fold;
        EXPECT_LE(pixel.red(), top.redMax) << top.fold;
        EXPECT_GE(pixel.blue(), top.blueMin) << top.fold;
        EXPECT_LE(pixel.blue(), top.blueMax) << top.fold;
    }
}

// The layers put together one over another with QPainter, and the pane drawn through its
// perspective transform: what the view's row-by-row drawing must look like.
QImage layered(const HoloLayerView::Look &look, const QImage &sharp, const QImage &frosted, const QImage &deep)
{
    const QRectF bounds(QPointF(0, 0), sharp.size());
    const auto black = [](double alpha) { return QColor::fromRgbF(0, 0, 0, static_cast<float>(alpha)); };
    // Scales a picture to full size and lets its opacity run from topAlpha at the top to 1 at the
    // hinge edge; a topAlpha of 0.46 gives 0.73 halfway down. DestinationIn takes the mask's alpha
    // and none of its colour.
    const auto masked = [&](const QImage &image, double topAlpha) {
        QImage layer(sharp.size(), QImage::Format_ARGB32_Premultiplied);
        layer.fill(Qt::transparent);
        QPainter painter(&layer);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(bounds, image);
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        QLinearGradient mask(0, 0, 0, bounds.height());
        mask.setColorAt(0, QColor::fromRgbF(1, 1, 1, static_cast<float>(topAlpha)));
        mask.setColorAt(1, Qt::white);
        painter.fillRect(bounds, mask);
        return layer;
    };
    QImage pane(sharp.size(), QImage::Format_ARGB32_Premultiplied);
    {
        QPainter painter(&pane);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Order matters: strong blur, light blur, then sharp. At the hinge edge the upper masks
        // reach 1, so the sharp picture hides both blurs there.
        painter.drawImage(bounds, deep);
        painter.drawImage(0, 0, masked(frosted, look.frostedTopAlpha));
        painter.drawImage(0, 0, masked(sharp, look.sharpTopAlpha));
        QLinearGradient shade(0, 0, 0, bounds.height());
        shade.setColorAt(0, black(look.shadeTop));
        shade.setColorAt(0.5, black(look.shadeMiddle));
        shade.setColorAt(1, black(0));
        painter.fillRect(bounds, shade);
    }
    QImage frame(sharp.size(), QImage::Format_RGB32);
    QPainter painter(&frame);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.drawImage(bounds, deep);
    painter.fillRect(bounds, black(look.backdropShade));
    painter.setTransform(look.pane);
    QPainterPath outline;
    outline.addRoundedRect(bounds, look.cornerRadius, look.cornerRadius);
    painter.setClipPath(outline);
    // Half a pixel in, or the filter wraps the top row into the hinge edge.
    painter.drawImage(bounds, pane);
    if (look.borderWidth > 0) {
        // A pen is centred on its path, so the path moves in by half the width to keep the stroke
        // inside the pane: width 1 and radius 8.1 give an inset of 0.5 and a radius of 7.6.
        const double half = look.borderWidth / 2, radius = std::max(look.cornerRadius - half, 0.0);
        painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.16f), look.borderWidth));
        painter.drawRoundedRect(bounds.adjusted(half, half, -half, -half), radius, radius);
    }
    // Transform and clip have to go first, or the blackout would leave the backdrop around the
    // pane lit.
    painter.resetTransform();
    painter.setClipping(false);
    painter.fillRect(bounds, black(look.blackout));
    return frame;
}

TEST(HoloFrameTest, RowsMatchTheLayersDrawnInPerspective)
{
    // Blocks of colour with gradients inside, so a row or a column out of place shows.
    QImage sharp(360, 240, QImage::Format_RGB32);
    for (int y = 0; y < sharp.height(); ++y)
        for (int x = 0; x < sharp.width(); ++x)
            sharp.setPixel(x, y, ((x / 6 + y / 6) % 2) ? qRgb(230, 40 + y * 200 / 240, x * 255 / 360)
                                                         : qRgb(20, 200 - y / 2, 255 - x * 255 / 360));
    // Blurs that differ from each other, so their shares show too.
    const QImage frosted = HingeController::frost(sharp, 12).mirrored(true, false);
    const QImage deep = HingeController::frost(sharp.mirrored(false, true).convertToFormat(QImage::Format_Grayscale8), 40);
    HoloLayerView view;
    view.resize(sharp.size());
    view.setImages(sharp, frosted, deep);
    for (const double fold : {3.0, 12.0, 30.0, 50.0}) {
        view.update(fold, 107, 0.19);
        const QImage rows = view.frame();
        // Uses the view's own look, so a mismatch points at the drawing and not at the numbers
        // behind it.
        const QImage reference = layered(view.currentLook(), sharp, frosted, deep);
        ASSERT_EQ(rows.size(), reference.size());
        double total = 0;
        int far = 0;
        for (int y = 0; y < rows.height(); ++y) {
            for (int x = 0; x < rows.width(); ++x) {
                const QRgb a = rows.pixel(x, y), b = reference.pixel(x, y);
                const int difference = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                                  std::abs(qBlue(a) - qBlue(b))});
                total += difference;
                far += difference > 40;
            }
        }
        // 360 * 240 makes 86400 pixels, so fewer than 432 may be off by more than 40 in their
        // worst channel. The mean catches a slight error spread over the whole frame, which that
        // count would miss.
        const double pixels = rows.width() * rows.height();
        EXPECT_LT(total / pixels, 2.0) << "fold " << fold;
        EXPECT_LT(far / pixels, 0.005) << "fold " << fold; // the outline's pixels, at most
    }
}

} // namespace
