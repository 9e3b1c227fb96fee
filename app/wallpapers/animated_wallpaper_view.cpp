#include "wallpapers/animated_wallpaper_view.h"

#include "platform/desktop_window.h"
#include "platform/frame_presenter.h"
#include "platform/platform.h"
#include "wallpapers/wallpaper_renderer.h"

#include <QCoreApplication>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <QThreadPool>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace velta {

// What the view and its drawing loop share, under `mutex`.
struct AnimatedWallpaperView::Frames {
    std::mutex mutex;
    std::condition_variable changed;
    // Set by the view.
    bool run = false;
    bool quit = false;
    QSize pixels;
    qreal ratio = 1;
    FramePresenter *presenter = nullptr;
    std::function<double()> now = WallpaperRenderer::timeNow;
    // Set by the loop.
    bool looping = false;
    quint64 count = 0;
    QImage shown; // presented: the frame on screen, in the presenter's memory
    QImage ready; // painted through Qt: the last frame drawn
    bool fresh = false; // `ready` not yet taken by the view
};

AnimatedWallpaperView::AnimatedWallpaperView(Wallpaper wallpaper, QScreen *screen)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput)
    , m_wallpaper(wallpaper)
    , m_frames(std::make_shared<Frames>())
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
    // The views of the process-wide manager outlive the event loop, and the application
    // waits for its thread pool's tasks when it goes: the loop ends with the event loop.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &AnimatedWallpaperView::endLoop);
}

AnimatedWallpaperView::~AnimatedWallpaperView()
{
    // The loop may still put its frame through the presenter, which goes with the view.
    endLoop();
}

void AnimatedWallpaperView::endLoop()
{
    std::unique_lock lock(m_frames->mutex);
    m_frames->quit = true;
    m_frames->changed.notify_all();
    m_frames->changed.wait(lock, [this] { return !m_frames->looping; });
    m_frames->shown = QImage();
}

quint64 AnimatedWallpaperView::frameCount() const
{
    std::lock_guard lock(m_frames->mutex);
    return m_frames->count;
}

QImage AnimatedWallpaperView::frame()
{
    if (m_presenter) {
        std::lock_guard lock(m_frames->mutex);
        return m_frames->shown.copy();
    }
    takeFrame();
    return m_frame.copy();
}

void AnimatedWallpaperView::setTimeSource(std::function<double()> now)
{
    std::lock_guard lock(m_frames->mutex);
    m_frames->now = std::move(now);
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

void AnimatedWallpaperView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    setCanvas();
}

void AnimatedWallpaperView::setCanvas()
{
    const qreal ratio = devicePixelRatioF();
    std::lock_guard lock(m_frames->mutex);
    m_frames->ratio = ratio;
    m_frames->pixels = (QSizeF(size()) * ratio).toSize();
    m_frames->presenter = m_presenter.get();
}

void AnimatedWallpaperView::takeFrame()
{
    {
        std::lock_guard lock(m_frames->mutex);
        if (!m_frames->fresh)
            return;
        // The frame shown until now goes back to the loop to be drawn into again.
        std::swap(m_frame, m_frames->ready);
        m_frames->fresh = false;
    }
    update();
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
    setCanvas();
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
    if (run == m_animating)
        return;
    m_animating = run;
    std::lock_guard lock(m_frames->mutex);
    m_frames->run = run;
    m_frames->changed.notify_all();
    if (!run || m_frames->looping || m_frames->quit)
        return;
    m_frames->looping = true;
    // The loop times its own frames and puts them on the window itself, so a frame
    // wakes one thread once. It runs on a thread of Qt's global pool: Qt splits a large
    // fill across that pool and waits for the pieces unless the painter already runs
    // there, and those hand-offs cost more than the fills. It starts at once, however busy
    // the pool, and as it waits most of its life it gives its place in the pool back for
    // as long as it runs. The view waits for the loop to end before it goes, so `view`
    // outlives it.
    QThreadPool *const pool = QThreadPool::globalInstance();
    pool->reserveThread();
    pool->startOnReservedThread([view = this, f = m_frames, style = m_wallpaper] {
        using Clock = std::chrono::steady_clock;
        constexpr auto period = std::chrono::nanoseconds(1'000'000'000 / 30);
        QThreadPool::globalInstance()->releaseThread();
        // The images travel unshared (a shared one would be copied before it is drawn into).
        QImage back, scratch;
        std::unique_lock held(f->mutex);
        auto next = Clock::now();
        while (!f->quit) {
            if (!f->run) {
                f->changed.wait(held);
                next = Clock::now();
                continue;
            }
            const auto start = Clock::now();
            if (start < next) {
                f->changed.wait_until(held, next);
                continue;
            }
            // On the beat while frames keep up; after a late one, a period from now.
            next += period;
            if (next <= start)
                next = start + period;
            if (f->pixels.isEmpty())
                continue;
            FramePresenter *const presenter = f->presenter;
            QImage target;
            if (presenter) {
                target = presenter->nextFrame(f->pixels);
                if (target.isNull())
                    continue; // the window system still reads the last one but one
            } else {
                if (back.size() != f->pixels)
                    back = QImage(f->pixels, QImage::Format_RGB32);
                target = std::move(back);
            }
            const qreal ratio = f->ratio;
            const double t = f->now();
            ++f->count;
            held.unlock();
            WallpaperRenderer::drawLive(target, style, t, scratch);
            // Set after drawing: the styles draw in device pixels.
            target.setDevicePixelRatio(ratio);
            if (presenter)
                presenter->present(target);
            held.lock();
            if (presenter) {
                f->shown = target;
            } else {
                std::swap(target, f->ready);
                back = std::move(target);
                if (!std::exchange(f->fresh, true))
                    QMetaObject::invokeMethod(view, [view] { view->takeFrame(); }, Qt::QueuedConnection);
            }
            f->changed.notify_all();
        }
        f->looping = false;
        f->changed.notify_all();
        held.unlock();
        QThreadPool::globalInstance()->reserveThread();
    });
}

} // namespace velta
