#include "wallpapers/animated_wallpaper_view.h"

#include "wait.h"

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// Off X11 (here Qt's offscreen platform) nothing presents frames: they are painted
// through Qt, and what it paints is the last frame drawn.
TEST(AnimatedWallpaperViewTest, WithNothingToPresentFramesArePaintedThroughQt)
{
    AnimatedWallpaperView view(Wallpaper::ondas, QGuiApplication::primaryScreen());
    view.setGeometry(0, 0, 160, 100);
    view.show();
    // Finished frames only: a busy machine may keep the loop drawing at every look.
    QImage first;
    ASSERT_TRUE(test::waitUntil([&] {
        first = view.frame();
        return !first.isNull();
    }));
    EXPECT_FALSE(view.testAttribute(Qt::WA_PaintOnScreen));
    ASSERT_EQ(first.size(), QSize(160, 100));
    // Taking a frame makes it the one painted; nothing takes another until events run.
    EXPECT_EQ(view.grab().toImage().convertToFormat(QImage::Format_RGB32), first);
    QImage later;
    ASSERT_TRUE(test::waitUntil([&] {
        later = view.frame();
        return later != first;
    })) << "it moves";
    EXPECT_EQ(view.grab().toImage().convertToFormat(QImage::Format_RGB32), later);
}

} // namespace
