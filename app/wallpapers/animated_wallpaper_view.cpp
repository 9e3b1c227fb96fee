#include "wallpapers/animated_wallpaper_view.h"

#include "platform/desktop_window.h"
#include "platform/frame_clock.h"
#include "platform/frame_presenter.h"
#include "platform/platform.h"
#include "wallpapers/wallpaper_renderer.h"

#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <QThreadPool>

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
    // The worker may still put its frame through the presenter, which goes with the view.
    waitForFrame();
}

bool AnimatedWallpaperView::isDrawingFrame() const
{
    return m_done->drawing.load();
}

quint64 AnimatedWallpaperView::frameCount() const
{
    return m_frameCount;
}

QImage AnimatedWallpaperView::frame()
{
    takeFrame();
    return m_frame.copy();
}

bool AnimatedWallpaperView::isAnimating() const
{
    return FrameClock::shared().isRunning(this);
}

QPaintEngine *AnimatedWallpaperView::paintEngine() const
{
    // Nothing of Qt's draws on a window whose frames are presented.
    return m_presenter ? nullptr : QWidget::paintEngine();
}

void AnimatedWallpaperView::paintEvent(QPaintEvent *)
{
    if (m_presenter) {
        m_presenter->presentAgain();
        return;
    }
    QPainter p(this);
    if (m_frame.deviceIndependentSize() == QSizeF(size()))
        p.drawImage(0, 0, m_frame);
    else // nothing drawn yet for this size
        WallpaperRenderer::draw(p, m_wallpaper, QSizeF(size()), WallpaperRenderer::timeNow());
}

void AnimatedWallpaperView::drawNextFrame(ContinuousClock::time_point now)
{
    // The shared clock ticks as fast as its fastest client, 60 Hz while the island
    // moves; 30 frames are enough here. The slack lets a 30 Hz clock's slightly early
    // ticks through while a 60 Hz clock still gives every other tick.
    constexpr auto frameTime = std::chrono::nanoseconds(1'000'000'000 / 30) - std::chrono::milliseconds(5);
    if (m_lastFrame && now - *m_lastFrame < frameTime)
        return;
    if (m_done->drawing.load())
        return; // the last frame is late: skip this tick rather than queue behind it
    takeFrame();
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (pixels.isEmpty())
        return;
    QImage target;
    if (m_presenter) {
        target = m_presenter->nextFrame(pixels);
        if (target.isNull())
            return; // the window system still reads the last one but one
    } else {
        if (m_spare.size() != pixels)
            m_spare = QImage(pixels, QImage::Format_RGB32);
        target = std::move(m_spare);
    }
    target.setDevicePixelRatio(ratio);
    m_done->drawing = true;
    m_lastFrame = now;
    ++m_frameCount;
    // Qt splits a large fill across its global thread pool and waits for the pieces unless
    // the painting thread is one of that pool's own: drawn there, a frame costs one core's
    // work and no hand-offs. A presented frame goes to the window from the worker and is
    // taken at the next tick, so a frame wakes the main thread once, for its tick; one
    // painted through Qt comes back at once, to be painted.
    // The view waits for a frame under way before it goes, so `view` outlives the job.
    // The images travel unshared (a shared one would be copied before it is drawn into).
    auto job = std::make_shared<Frame>(Frame{std::move(target), std::move(m_scratch)});
    QThreadPool::globalInstance()->start([view = this, done = m_done, presenter = m_presenter.get(),
                                          style = m_wallpaper, t = WallpaperRenderer::timeNow(), job] {
        WallpaperRenderer::drawLive(job->image, style, t, job->scratch);
        if (presenter)
            presenter->present(job->image);
        else
            QMetaObject::invokeMethod(view, [view] { view->takeFrame(); }, Qt::QueuedConnection);
        {
            std::lock_guard lock(done->mutex);
            done->frame = std::move(*job);
            done->drawing = false;
        }
        done->idle.notify_all();
    });
}

void AnimatedWallpaperView::takeFrame()
{
    std::optional<Frame> frame;
    {
        std::lock_guard lock(m_done->mutex);
        frame.swap(m_done->frame);
    }
    if (!frame)
        return;
    m_scratch = std::move(frame->scratch);
    if (m_presenter) {
        m_frame = std::move(frame->image);
        return;
    }
    m_spare = std::exchange(m_frame, std::move(frame->image));
    update();
}

void AnimatedWallpaperView::waitForFrame() const
{
    std::unique_lock lock(m_done->mutex);
    m_done->idle.wait(lock, [this] { return !m_done->drawing.load(); });
}

void AnimatedWallpaperView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (QWindow *window = windowHandle(); window && !m_visibility) {
        DesktopWindow::prepare(*window);
        m_presenter = Platform::framePresenter(*window);
        setAttribute(Qt::WA_PaintOnScreen, bool(m_presenter));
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
        FrameClock::shared().start(this, [this](ContinuousClock::time_point now) { drawNextFrame(now); }, 30);
        drawNextFrame(ContinuousClock::now());
    } else {
        FrameClock::shared().stop(this);
    }
}

} // namespace velta
