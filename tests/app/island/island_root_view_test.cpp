#include "island/island_root_view.h"

#include "activities/live_activity_view.h"
#include "island/island_controller.h"
#include "animation/frame_clock.h"
#include "shell/velta_style.h"
#include "support/fake_pointer.h"
#include "support/settings_fixture.h"
#include "sharpness.h"

#include <QMimeData>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

using namespace velta;

namespace {

class IslandRootViewTest : public test::SettingsFixture {
protected:
    test::FakePointer pointer;
    IslandController controller{{}, modules, prefs, pointer, NotchMetrics{190, 24, false}};
    IslandRootView view{controller};

    IslandRootViewTest() { view.resize(422, 216); }

    QImage shot()
    {
        view.finishAnimations();
        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        view.render(&image, {}, {}, QWidget::DrawChildren);
        return image;
    }

    bool drop(const QList<QUrl> &urls)
    {
        QMimeData mime;
        mime.setUrls(urls);
        controller.setDropTargeted(true);
        return view.takeDrop(mime);
    }
};

} // namespace

TEST_F(IslandRootViewTest, TheRestingIslandIsABareBlackStripAtTheTopCentre)
{
    const QImage image = shot();
    EXPECT_EQ(view.islandRect(), QRectF(110, 0, 202, 24));
    EXPECT_EQ(image.pixelColor(211, 12), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(118, 12), QColor(Qt::black));  // just inside the body
    EXPECT_EQ(image.pixelColor(114, 12), QColor(Qt::white));  // under the ear
    EXPECT_EQ(image.pixelColor(211, 26), QColor(Qt::white));
    EXPECT_TRUE(view.activityView()->isHidden());
}

TEST_F(IslandRootViewTest, EachStateHasItsSizeRadiiAndSurface)
{
    EXPECT_EQ(IslandRootView::shape(IslandState::compact, 24), (NotchShape{6, 11}));
    EXPECT_EQ(IslandRootView::shape(IslandState::activity, 24), (NotchShape{10, 20}));
    prefs.setCornerRadius(30);
    EXPECT_EQ(IslandRootView::shape(IslandState::expanded, prefs.cornerRadius()), (NotchShape{10, 30}));

    controller.present(PowerStatus{50, false, false}, 60);
    controller.present(PowerStatus{50, false, false}, 60);
    QImage image = shot();
    EXPECT_EQ(view.islandRect(), QRectF(48, 0, 326, 78));
    EXPECT_FALSE(view.activityView()->isHidden());

    controller.toggle();
    image = shot();
    EXPECT_EQ(view.islandRect(), QRectF(48, 0, 326, 176));
    // The open island: black behind the notch, the clear style's grey further down.
    EXPECT_EQ(image.pixelColor(211, 10), QColor(Qt::black));
    EXPECT_EQ(image.pixel(211, 120), qRgb(28, 28, 28));
    EXPECT_TRUE(view.activityView()->isHidden());
    // The surface is kept between repaints; another style repaints it.
    prefs.setGlassStyle(Preferences::GlassStyle::velta);
    EXPECT_EQ(shot().pixelColor(211, 120), VeltaStyle::deepBlue());
}

TEST_F(IslandRootViewTest, AStateChangeAnimatesUnlessMotionIsReduced)
{
    controller.toggle();
    EXPECT_LT(view.islandRect().width(), 300); // still on its way
    EXPECT_NE(view.dropScale(), 0.0);

    view.finishAnimations();
    controller.toggle();
    motion.set(true);
    controller.toggle();
    EXPECT_EQ(view.islandRect().width(), 326); // jumped
    QTest::qWait(50);
    EXPECT_EQ(view.dropScale(), 1.0); // and no squash
}

TEST_F(IslandRootViewTest, ATapOpensOnlyInClickModeAndOnlyOnTheIsland)
{
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(211, 10));
    EXPECT_EQ(controller.state(), IslandState::resting); // hover mode opens by pointer

    prefs.setOpenMode(Preferences::OpenMode::click);
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(40, 100)); // beside the island
    EXPECT_EQ(controller.state(), IslandState::resting);
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(211, 10));
    EXPECT_EQ(controller.state(), IslandState::expanded);
}

TEST_F(IslandRootViewTest, DroppedFilesGoToTheShelfUnlessItIsOff)
{
    QList<QUrl> taken;
    view.acceptFiles = [&](const QList<QUrl> &files) {
        taken += files;
        return true;
    };
    const QUrl file = QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt"));
    EXPECT_FALSE(drop({QUrl(QStringLiteral("https://example.org/a"))}));
    EXPECT_TRUE(taken.isEmpty());
    EXPECT_TRUE(drop({file}));
    EXPECT_EQ(taken, QList<QUrl>{file});

    modules.set(VeltaModule::shelf, false);
    EXPECT_FALSE(drop({file}));
    EXPECT_EQ(taken.size(), 1);
    EXPECT_FALSE(controller.dropTargeted());
}

TEST_F(IslandRootViewTest, ActivityContentBlursInAndOutUnlessMotionIsReduced)
{
    using namespace std::chrono_literals;
    const QColor red = QColor::fromRgb(255, 59, 48);
    auto showsRed = [&](const QImage &image) {
        for (int y = 24; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == red)
                    return true;
        return false;
    };
    auto at = [&](ContinuousClock::time_point t) {
        view.finishGeometry();
        view.stepContent(t);
        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        view.render(&image, {}, {}, QWidget::DrawChildren);
        return image;
    };
    const double half = BlurReplace::duration / 2;
    const auto mid = std::chrono::nanoseconds(std::llround(half * 1e9));
    for (bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduced motion" : "motion");
        motion.set(reduce);
        auto t0 = ContinuousClock::now();
        controller.present(PowerStatus{12, false, false}, 60); // a red symbol and figure
        EXPECT_EQ(showsRed(at(t0 + mid)), reduce);
        EXPECT_TRUE(showsRed(at(t0 + 1s)));

        t0 = ContinuousClock::now();
        controller.toggle(); // open: the activity leaves
        EXPECT_TRUE(view.activityView()->isHidden());
        const QImage leaving = at(t0 + mid);
        bool faint = false; // the old content, half gone, still tints the open surface
        for (int y = 30; y < 78 && !faint; ++y)
            for (int x = 48; x < 374 && !faint; ++x) {
                const QColor c = leaving.pixelColor(x, y);
                faint = c.red() > c.green() + 20 && c != red;
            }
        EXPECT_EQ(faint, !reduce);
        EXPECT_FALSE(showsRed(at(t0 + 1s)));
        controller.toggle();
        view.finishAnimations();
    }
    EXPECT_EQ(BlurReplace::entering(0).opacity, 0);
    EXPECT_EQ(BlurReplace::entering(BlurReplace::duration), BlurReplace::Look{});
    EXPECT_GT(BlurReplace::leaving(half).radius, 0);
    EXPECT_EQ(BlurReplace::leaving(BlurReplace::duration).opacity, 0);
}

TEST_F(IslandRootViewTest, OneFrameClockMovesEverythingAndTheOutlineChangesOncePerFrame)
{
    using namespace std::chrono_literals;
    int outlines = 0;
    QObject::connect(&view, &IslandRootView::islandPathChanged, [&] { ++outlines; });
    EXPECT_FALSE(FrameClock::shared().isActive());
    controller.present(PowerStatus{50, false, false}, 60);
    ASSERT_TRUE(view.isAnimating());
    EXPECT_TRUE(FrameClock::shared().isActive());
    QCoreApplication::processEvents();
    auto t = ContinuousClock::now();
    for (int frame = 1; frame <= 5; ++frame) {
        outlines = 0;
        t += 16ms;
        FrameClock::shared().tick(t); // six springs, the drop and the blur all move
        EXPECT_EQ(outlines, 1) << frame;
    }
    FrameClock::shared().tick(t + 5s);
    EXPECT_FALSE(view.isAnimating());
    EXPECT_FALSE(FrameClock::shared().isActive()); // at rest nothing ticks
    EXPECT_EQ(view.islandRect().width(), 326);
}

TEST_F(IslandRootViewTest, TheContentSquashesWithTheOutline)
{
    using namespace std::chrono_literals;
    // How far the activity's drawing reaches left and right of the island's centre.
    auto extent = [&] {
        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        view.render(&image, {}, {}, QWidget::DrawChildren);
        int left = image.width(), right = 0;
        for (int y = 30; y < 76; ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) > 100) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        return right - left;
    };
    controller.present(PowerStatus{50, true, true}, 60);
    view.finishAnimations();
    const int rest = extent();

    const auto t0 = ContinuousClock::now();
    view.startDrop(t0);
    view.stepDrop(t0 + 290ms); // the widest moment
    EXPECT_NEAR(view.dropScale(), 1.0225, 1e-3);
    EXPECT_NEAR(double(extent()) / rest, 1.0225, 0.006);
    view.stepDrop(t0 + 90ms); // the narrowest
    EXPECT_NEAR(double(extent()) / rest, 0.973, 0.006);
}

TEST_F(IslandRootViewTest, WhatItPaintsUnderAChildIsWhatShowsThereWithoutIt)
{
    // A child that paints what lies under it itself (the lyric lines) gets the window's
    // background, the shadow and the surface exactly as they would show through it: here
    // across the open island's left edge and the black band behind the notch.
    QWidget window;
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(10, 40, 90));
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.resize(view.size() + QSize(20, 10));
    view.setParent(&window);
    view.move(20, 10);
    view.setShadowVisible(true);
    controller.toggle();
    view.finishAnimations();
    QWidget child(&view); // paints nothing of its own
    child.setGeometry(4, 4, 90, 90);

    QImage expected(child.size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::white);
    window.render(&expected, {}, QRegion(QRect(child.mapTo(&window, QPoint()), child.size())));
    QImage under(child.size(), QImage::Format_ARGB32_Premultiplied);
    under.fill(Qt::white);
    QPainter p(&under);
    view.paintUnder(p, child, child.rect());
    p.end();
    EXPECT_EQ(under, expected);
    // The piece holds the window's colour, the edge and the surface.
    EXPECT_EQ(under.pixelColor(2, 80), QColor(10, 40, 90));
    EXPECT_EQ(under.pixelColor(66, 10), QColor(Qt::black));
    view.setParent(nullptr);
}

TEST_F(IslandRootViewTest, TheShadowFadesOutWholeAroundTheOpenIsland)
{
    // The kept picture covers only the outline and its shadow: cut too close, the shadow
    // would end in a hard edge instead of fading into what lies around it.
    view.setShadowVisible(true);
    controller.toggle();
    const QImage image = shot();
    const QRect island = view.islandRect().toRect();
    ASSERT_LT(island.bottom() + 40, image.height());
    ASSERT_GT(island.left() - 30, 0);
    auto fadesOut = [&](QPoint from, QPoint step) {
        int previous = qRed(image.pixel(from));
        EXPECT_LT(previous, 255) << "no shadow at " << from.x() << "," << from.y();
        for (QPoint p = from + step; image.rect().contains(p); p += step) {
            const int level = qRed(image.pixel(p));
            EXPECT_GE(level, previous) << p.x() << "," << p.y();
            EXPECT_LE(level - previous, 24) << "a hard edge at " << p.x() << "," << p.y();
            previous = level;
        }
        EXPECT_EQ(previous, 255);
    };
    // Below, from where the shadow's filled outline (10 lower than the island's) ends.
    fadesOut({island.center().x(), island.bottom() + 12}, {0, 1});
    fadesOut({island.left() - 2, island.center().y()}, {-1, 0});
    fadesOut({island.right() + 2, island.center().y()}, {1, 0});
}

TEST_F(IslandRootViewTest, DrawnIntoAPictureOfTwiceItsScreensRatioTheOutlineIsDrawnAtThatRatio)
{
    // As on a Wayland output at scale 2, where the island is drawn into the surface's
    // picture while its own window keeps its screen's ratio of 1. Enlarged from a picture
    // at 1, the outline's soft corners would come in whole 2 × 2 blocks.
    view.setShadowVisible(true);
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "open" : "resting");
        if (open)
            controller.toggle();
        const QImage before = shot();
        QImage doubled = test::pictureAtRatio(view.size(), 2);
        view.render(&doubled, {}, {}, {});
        EXPECT_GT(test::splitBlocks(doubled), 20);
        // Its body is where it is at 1, at twice the pixels.
        EXPECT_EQ(doubled.pixelColor(2 * 211, 2 * 10), QColor(Qt::black));
        EXPECT_EQ(doubled.pixelColor(2 * 20, 2 * 200), before.pixelColor(20, 200));
        // Each ratio keeps its own picture: drawing at 2 changed nothing at 1.
        EXPECT_EQ(shot(), before);
    }
}
