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
    ASSERT_TRUE(test::waitUntil([&] { return view.frameCount() > 0 && !view.isDrawingFrame(); }));
    EXPECT_FALSE(view.testAttribute(Qt::WA_PaintOnScreen));
    const QImage first = view.frame();
    ASSERT_EQ(first.size(), QSize(160, 100));
    EXPECT_EQ(view.grab().toImage().convertToFormat(QImage::Format_RGB32), first);
    ASSERT_TRUE(test::waitUntil([&] { return !view.isDrawingFrame() && view.frame() != first; })) << "it moves";
    EXPECT_EQ(view.grab().toImage().convertToFormat(QImage::Format_RGB32), view.frame());
}

} // namespace
