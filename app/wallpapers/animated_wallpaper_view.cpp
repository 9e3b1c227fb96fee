#include "wallpapers/animated_wallpaper_view.h"

#include "platform/desktop_window.h"
#include "platform/frame_clock.h"
#include "wallpapers/wallpaper_renderer.h"

#include <QPainter>
#include <QtConcurrent/QtConcurrentRun>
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
    connect(&m_drawing, &QFutureWatcher<QImage>::finished, this, [this] {
        m_frame = m_drawing.result();
        update();
    });
}

AnimatedWallpaperView::~AnimatedWallpaperView()
{
    FrameClock::shared().stop(this);
}

bool AnimatedWallpaperView::isAnimating() const
{
    return FrameClock::shared().isRunning(this);
}

QSize AnimatedWallpaperView::deviceSize() const
{
    return (QSizeF(size()) * devicePixelRatioF()).toSize();
}

void AnimatedWallpaperView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    if (m_frame.size() != deviceSize()) {
        // No frame of this size yet (the first, or after a resize): draw one here.
        WallpaperRenderer::draw(p, m_wallpaper, QSizeF(size()), WallpaperRenderer::timeNow());
        return;
    }
    p.drawImage(QPointF(0, 0), m_frame);
}

void AnimatedWallpaperView::drawNext()
{
    // A frame still being drawn is not queued behind: the next tick asks again.
    if (m_drawing.isRunning())
        return;
    const Wallpaper style = m_wallpaper;
    const QSize size = deviceSize();
    const qreal dpr = devicePixelRatioF();
    const double t = WallpaperRenderer::timeNow();
    m_drawing.setFuture(QtConcurrent::run([style, size, dpr, t] {
        QImage frame = WallpaperRenderer::render(style, size, t);
        frame.setDevicePixelRatio(dpr);
        return frame;
    }));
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
        FrameClock::shared().start(this, [this](ContinuousClock::time_point) { drawNext(); }, 30);
        drawNext();
    } else {
        FrameClock::shared().stop(this);
    }
}

} // namespace velta
