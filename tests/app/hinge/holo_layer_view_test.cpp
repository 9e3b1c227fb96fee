#include "hinge/holo_layer_view.h"

#include "hinge/lid_projection.h"

#include <QPainter>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace velta;

namespace {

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
    EXPECT_NEAR(topLeft.x(), 48.6, 0.1);
    EXPECT_NEAR(topLeft.y(), 982 - 984.5, 0.1);
    EXPECT_NEAR(topRight.x(), 1512 - 48.6, 0.1);
    EXPECT_NEAR(ten.pane.map(QPointF(0, 982)).x(), 0, 1e-9);
    EXPECT_NEAR(ten.pane.map(QPointF(1512, 982)).y(), 982, 1e-9);
    EXPECT_NEAR(ten.cornerRadius, 8.1, 0.05);
    EXPECT_EQ(ten.borderWidth, 1);
    EXPECT_NEAR(ten.sharpTopAlpha, 0.46, 0.005);
    EXPECT_EQ(ten.frostedTopAlpha, 1);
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
    for (const Top &top : {Top{10, 100, 255, 0, 20}, Top{20, 80, 255, 50, 255}, Top{40, 0, 40, 100, 255}}) {
        const QColor pixel = frame(top.fold).pixelColor(160, 6);
        EXPECT_LT(pixel.green(), 120) << top.fold; // the sharp picture's green has faded
        EXPECT_GE(pixel.red(), top.redMin) << top.fold;
        EXPECT_LE(pixel.red(), top.redMax) << top.fold;
        EXPECT_GE(pixel.blue(), top.blueMin) << top.fold;
        EXPECT_LE(pixel.blue(), top.blueMax) << top.fold;
    }
}

} // namespace
