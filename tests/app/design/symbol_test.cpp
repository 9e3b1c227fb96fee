#include "design/symbol.h"

#include "sharpness.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>

using namespace velta;

namespace {

// Alpha of the symbol drawn `px` high at a point of the unit square.
int alphaAt(const QImage &image, double x, double y)
{
    return qAlpha(image.pixel(int(x * image.width()), int(y * image.height())));
}

QImage drawnImage(const char *name, int px)
{
    return Symbol::pixmap(QString::fromLatin1(name), px, Qt::black).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

TEST(Symbol, ShapesWithHolesKeepTheirHoles)
{
    struct Case {
        const char *name;
        QPointF hole; // inside the outline, where nothing is drawn
        QPointF body; // on the shape
    };
    const Case cases[] = {
        {"checkmark.circle.fill", {0.44, 0.68}, {0.5, 0.2}},
        {"arrow.down.circle.fill", {0.5, 0.5}, {0.2, 0.5}},
        {"airpods.chargingcase", {0.5, 0.445}, {0.3, 0.3}},
        {"battery.25percent", {0.6, 0.5}, {0.07, 0.5}},
        {"timer", {0.3, 0.56}, {0.16, 0.56}},
        {"lock.fill", {0.5, 0.34}, {0.5, 0.7}},
        {"calendar", {0.4, 0.59}, {0.5, 0.2}},
        {"list.clipboard.fill", {0.25, 0.8}, {0.18, 0.5}},
        {"iphone.radiowaves.left.and.right", {0.5, 0.5}, {0.38, 0.5}},
        {"quote.bubble.fill", {0.36, 0.38}, {0.5, 0.65}},
        {"trash", {0.5, 0.6}, {0.24, 0.6}},
        {"folder", {0.5, 0.6}, {0.1, 0.6}},
        {"paintpalette.fill", {0.5, 0.28}, {0.5, 0.5}},
        {"photo.fill", {0.7, 0.34}, {0.12, 0.3}},
        {"laptopcomputer", {0.5, 0.43}, {0.2, 0.43}},
        {"gearshape.fill", {0.5, 0.5}, {0.5, 0.25}},
        {"drop.halffull", {0.5, 0.45}, {0.5, 0.8}},
        {"arrow.triangle.2.circlepath", {0.5, 0.5}, {0.556, 0.185}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(Symbol::isKnown(QString::fromLatin1(c.name))) << c.name;
        const QImage image = drawnImage(c.name, 128);
        EXPECT_EQ(alphaAt(image, c.hole.x(), c.hole.y()), 0) << c.name << " is filled where it has a hole";
        EXPECT_EQ(alphaAt(image, c.body.x(), c.body.y()), 255) << c.name << " is missing its body";
    }
}

TEST(Symbol, CirclesStayRoundThroughBooleanOperations)
{
    // The disc of the check mark has a radius of 0.44: a polygon of few sides would leave
    // gaps just inside it.
    const QImage image = drawnImage("checkmark.circle.fill", 256);
    int gaps = 0;
    for (int degree = 0; degree < 360; ++degree) {
        const double a = degree * M_PI / 180;
        if (alphaAt(image, 0.5 + 0.43 * std::cos(a), 0.5 + 0.43 * std::sin(a)) < 128)
            ++gaps;
    }
    EXPECT_EQ(gaps, 0);
}

// A closed island lets go of what its pages drew; a pixmap still shown keeps its picture,
// and the next use draws the same symbol again.
TEST(Symbol, ForgettingTheDrawnKeepsWhatIsShownAndDrawsTheSameAgain)
{
    const QPixmap shown = Symbol::pixmap(QStringLiteral("timer"), 40, Qt::white, 2);
    const QImage before = shown.toImage();
    EXPECT_EQ(Symbol::pixmap(QStringLiteral("timer"), 40, Qt::white, 2).cacheKey(), shown.cacheKey())
        << "drawn again while kept";

    Symbol::forgetDrawn();

    EXPECT_EQ(shown.toImage(), before);
    const QPixmap again = Symbol::pixmap(QStringLiteral("timer"), 40, Qt::white, 2);
    EXPECT_NE(again.cacheKey(), shown.cacheKey()) << "the forgotten pixmap is still handed out";
    EXPECT_EQ(again.toImage(), before);
    EXPECT_EQ(again.devicePixelRatio(), 2);
}

TEST(Symbol, DrawnIntoAPictureOfTwiceTheWidgetsRatioItIsDrawnAtThatRatio)
{
    // A widget of a screen at ratio 1 drawn into a picture at 2, as the island is drawn
    // into a Wayland surface at an output's scale.
    class SymbolWidget : public QWidget {
    protected:
        void paintEvent(QPaintEvent *) override
        {
            QPainter p(this);
            Symbol::draw(p, QStringLiteral("music.note"), QRectF(rect()), 20, Qt::black);
        }
    } widget;
    widget.resize(32, 32);
    ASSERT_EQ(widget.devicePixelRatioF(), 1.0);
    QImage picture = test::pictureAtRatio(widget.size(), 2);
    widget.render(&picture);
    // Enlarged from the symbol at 1, its soft edges would come in whole 2 × 2 blocks.
    EXPECT_GT(test::splitBlocks(picture), 10);
}
