#include "design/still_drop_shadow.h"

#include "sharpness.h"

#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QPalette>
#include <QWidget>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// A black backdrop with a coloured square on it, as the music page holds its artwork.
struct ShadedSquare {
    QWidget backdrop;
    QWidget *square;

    ShadedSquare()
        : square(new QWidget(&backdrop))
    {
        backdrop.resize(120, 90);
        backdrop.setAutoFillBackground(true);
        backdrop.setPalette(QPalette(Qt::black));
        square->setGeometry(30, 20, 40, 40);
        square->setAutoFillBackground(true);
        paint(QColor(200, 40, 90));
    }
    void paint(QColor colour)
    {
        QPalette p = square->palette();
        p.setColor(QPalette::Window, colour);
        square->setPalette(p);
    }
    QImage shot() { return backdrop.grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

template <class Effect> Effect *shade(QWidget *widget, QColor colour)
{
    auto *effect = new Effect(widget);
    effect->setBlurRadius(16);
    effect->setOffset(0, 2);
    effect->setColor(colour);
    widget->setGraphicsEffect(effect);
    return effect;
}

// Qt's shadow on `qts` and the kept one on `still`, in a half-clear blue.
StillDropShadowEffect *shadeBoth(ShadedSquare &qts, ShadedSquare &still)
{
    QColor glow(30, 90, 250);
    glow.setAlphaF(0.5f);
    shade<QGraphicsDropShadowEffect>(qts.square, glow);
    return shade<StillDropShadowEffect>(still.square, glow);
}

} // namespace

TEST(StillDropShadowTest, DrawsWhatQtsShadowDrawsAndBlursOnlyWhenSomethingChanged)
{
    ShadedSquare qts;
    ShadedSquare still;
    StillDropShadowEffect *effect = shadeBoth(qts, still);

    const QImage first = still.shot();
    EXPECT_EQ(first, qts.shot());
    EXPECT_EQ(still.shot(), first);
    EXPECT_EQ(effect->renderCount(), 1);

    // A new colour, and a new picture of the widget once its owner says so.
    QColor red(Qt::red);
    red.setAlphaF(0.5f);
    qobject_cast<QGraphicsDropShadowEffect *>(qts.square->graphicsEffect())->setColor(red);
    effect->setColor(red);
    EXPECT_EQ(still.shot(), qts.shot());
    EXPECT_EQ(effect->renderCount(), 2);

    qts.paint(Qt::green);
    still.paint(Qt::green);
    effect->invalidate();
    const QImage green = still.shot();
    EXPECT_EQ(green.pixelColor(50, 40), QColor(Qt::green));
    EXPECT_EQ(green, qts.shot());

    still.square->resize(30, 30);
    qts.square->resize(30, 30);
    EXPECT_EQ(still.shot(), qts.shot());
    EXPECT_EQ(effect->renderCount(), 4);
}

TEST(StillDropShadowTest, DrawnAtTwoRatiosInTurnItKeepsAPictureForEach)
{
    // The island on a Wayland output at scale 2 is drawn for its own window at 1 and for
    // the surface at 2, frame after frame.
    ShadedSquare qts;
    ShadedSquare still;
    StillDropShadowEffect *effect = shadeBoth(qts, still);
    auto atRatio = [](QWidget &widget, int ratio) {
        QImage image = test::pictureAtRatio(widget.size(), ratio, Qt::black);
        widget.render(&image);
        return image;
    };
    const QImage qtsDoubled = atRatio(qts.backdrop, 2);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(atRatio(still.backdrop, 1), atRatio(qts.backdrop, 1)) << round;
        EXPECT_EQ(atRatio(still.backdrop, 2), qtsDoubled) << round;
    }
    EXPECT_EQ(effect->renderCount(), 2);
}
