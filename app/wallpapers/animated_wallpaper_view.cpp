#include "wallpapers/animated_wallpaper_view.h"

#include "platform/desktop_window.h"
#include "platform/frame_clock.h"
#include "wallpapers/wallpaper_renderer.h"

#include <QPainter>
#include <QScreen>
#include <QWindow>

namespace velta {

AnimatedWallpaperView::AnimatedWallpaperView(Wallpaper wallpaper, QScreen *screen)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput)
    , m_wallpaper(wallpaper)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Velta"));
    if (screen) {
        setScreen(screen);
        setGeometry(screen->geometry());
    }
}

AnimatedWallpaperView::~AnimatedWallpaperView()
{
    FrameClock::shared().stop(this);
}

bool AnimatedWallpaperView::isAnimating() const
{
    return FrameClock::shared().isRunning(this);
}

void AnimatedWallpaperView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    WallpaperRenderer::draw(p, m_wallpaper, QSizeF(size()), WallpaperRenderer::timeNow());
}

void AnimatedWallpaperView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (QWindow *window = windowHandle(); window && !m_visibility) {
        DesktopWindow::prepare(*window);
        m_visibility = WindowVisibility::watch(*window);
        if (m_visibility)
            connect(m_visibility.get(), &WindowVisibility::seenChanged, this, &AnimatedWallpaperView::updateAnimation);
    }
    updateAnimation();
}

void AnimatedWallpaperView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    updateAnimation();
}

void AnimatedWallpaperView::updateAnimation()
{
    const bool run = isVisible() && (!m_visibility || m_visibility->isSeen());
    if (run == isAnimating())
        return;
    if (run) {
        FrameClock::shared().start(this, [this](ContinuousClock::time_point) { update(); }, 30);
        update();
    } else {
        FrameClock::shared().stop(this);
    }
}

} // namespace velta
