/*
 * Shows the lyrics view over one screen, fades it on the shared frame clock and turns input into
 * playback commands or a call to the close callback. In rest mode an application-wide event filter
 * gets input before the widgets do and decides whether it closes the stage; otherwise keys reach
 * keyPressEvent(). The window itself goes away through orderOutAfter(), which fades it to zero,
 * then hides and deletes it. cover() records the frame asked for, and later move and resize events
 * are compared with it to notice a tiling window manager.
 */
#include "lyrics/stage_window.h"

#include "lyrics/lyrics_stage_view.h"
#include "music/now_playing_store.h"
#include "platform/delayed_call.h"
#include "animation/frame_clock.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace velta {

namespace {

// Lets a modifier pressed alone leave the rest screen open; the press is still swallowed by
// eventFilter().
bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Mode_switch:
        return true;
    default:
        return false;
    }
}

} // namespace

// The view is given the member m_onClose, not the parameter, which has been moved from by then.
// This relies on m_onClose being declared before m_view.
StageWindow::StageWindow(NowPlayingStore &store, Preferences &prefs, bool restMode, std::function<void()> onClose,
                         const QRect &screenFrame)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_store(store)
    , m_restMode(restMode)
    , m_onClose(std::move(onClose))
    , m_view(new LyricsStageView(store, prefs, m_onClose, this))
    , m_orderOut(new DelayedCall(this))
{
    setWindowTitle(QStringLiteral("Letra"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    setPalette(p);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    setFocusPolicy(Qt::StrongFocus);
    cover(screenFrame);
    // Installed on the application because input arrives both at the native window and at the
    // child widgets, and one filter there sees both.
    if (m_restMode)
        qApp->installEventFilter(this);
}

StageWindow::~StageWindow()
{
    // The clock's callback captures this window, so it must not outlive it.
    FrameClock::shared().stop(this);
}

void StageWindow::follow(QScreen *screen)
{
    // The previous screen is let go first, or its changes would still move the window. A null
    // screen ends the following and leaves the last frame in place.
    disconnect(m_screenFollow);
    if (!screen)
        return;
    // The native handle is null until the window has been created.
    if (windowHandle())
        windowHandle()->setScreen(screen);
    cover(screen->geometry());
    m_screenFollow = connect(screen, &QScreen::geometryChanged, this, [this](const QRect &frame) { cover(frame); });
}

void StageWindow::cover(const QRect &frame)
{
    // Stored before setGeometry(), which can deliver move and resize events at once; they would
    // otherwise be compared with the old frame and could ask for full screen.
    m_frame = frame;
    setGeometry(frame);
}

void StageWindow::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    askFullScreenWhenTiled();
}

void StageWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    askFullScreenWhenTiled();
}

void StageWindow::askFullScreenWhenTiled()
{
    // Shown, and the window manager placed it elsewhere than asked: it tiles.
    if (!isVisible() || (windowState() & Qt::WindowFullScreen) || geometry() == m_frame)
        return;
    setWindowState(windowState() | Qt::WindowFullScreen);
}

void StageWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_lastPointer = QCursor::pos();
}

void StageWindow::fade(double opacity, double seconds)
{
    // Starting from the opacity reached so far lets one fade interrupt another without a jump.
    m_fadeFrom = m_opacity;
    m_fadeTo = opacity;
    m_fadeSeconds = seconds;
    // Besides applying the opacity at once, this keeps stepFade() from dividing by zero.
    if (seconds <= 0) {
        m_fadeStart.reset();
        FrameClock::shared().stop(this);
        setOpacity(opacity);
        return;
    }
    m_fadeStart = ContinuousClock::now();
    FrameClock::shared().start(this, [this](ContinuousClock::time_point now) { stepFade(now); });
}

void StageWindow::stepFade(ContinuousClock::time_point now)
{
    if (!m_fadeStart)
        return;
    const double x = std::clamp(seconds(now - *m_fadeStart) / m_fadeSeconds, 0.0, 1.0);
    // Eases in and out: a quarter of the way through a fade from 1 to 0, eased is 0.0625 * 2.5 =
    // 0.15625, so the opacity is about 0.84.
    const double eased = x * x * (3 - 2 * x);
    setOpacity(m_fadeFrom + (m_fadeTo - m_fadeFrom) * eased);
    if (x >= 1) {
        m_fadeStart.reset();
        FrameClock::shared().stop(this);
    }
}

void StageWindow::orderOutAfter(double fadeSeconds, double orderOut)
{
    if (m_closing)
        return;
    // Never reset, so the times of the first call stand and the deletion is scheduled once.
    m_closing = true;
    fade(0, fadeSeconds);
    // Counted from this call, not from the end of the fade: an orderOut shorter than fadeSeconds
    // cuts the fade short.
    m_orderOut->start(orderOut, [this] {
        hide();
        deleteLater();
    });
}

void StageWindow::setOpacity(double opacity)
{
    m_opacity = opacity;
    // Windows without a window system (tests) have no opacity to set.
    if (QGuiApplication::platformName() != QStringLiteral("offscreen"))
        setWindowOpacity(opacity);
}

bool StageWindow::closesRest(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
        return true;
    case QEvent::KeyPress:
        return !isModifierKey(static_cast<QKeyEvent *>(event)->key());
    case QEvent::MouseMove: {
        // Movement adds up, so slow drifting closes the stage as a single jump would.
        const QPoint at = static_cast<QMouseEvent *>(event)->globalPosition().toPoint();
        if (m_lastPointer)
            m_travelled += std::abs(at.x() - m_lastPointer->x()) + std::abs(at.y() - m_lastPointer->y());
        m_lastPointer = at;
        // The limit itself is still allowed: moves of (2, 1) and (0, 1) add up to 4 and keep the
        // stage open, and one more point closes it.
        return m_travelled > restMovementLimit;
    }
    default:
        return false;
    }
}

bool StageWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (!m_restMode)
        return false;
    // The filter sees the whole application's events, so those of other windows pass untouched.
    const bool ours = watched == windowHandle()
        || (watched->isWidgetType() && static_cast<QWidget *>(watched)->window() == this);
    if (!ours)
        return false;
    const QEvent::Type type = event->type();
    const bool input = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease
        || type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove || type == QEvent::Wheel
        || type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::TouchBegin
        || type == QEvent::TabletPress || type == QEvent::ShortcutOverride;
    if (!input)
        return false;
    // Moves are counted once, where the window gets them, not again per widget.
    if (type == QEvent::MouseMove && watched != windowHandle())
        return false;
    if (closesRest(event)) {
        // Once the window is closing, input is still swallowed but no longer calls onClose.
        if (!m_closing && m_onClose)
            m_onClose();
        return true;
    }
    // Whatever reaches the window in rest mode goes no further.
    return type != QEvent::MouseMove || m_closing;
}

// Serves normal mode, since in rest mode the filter takes key presses before they get here.
void StageWindow::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Space:
        m_store.send(PlaybackCommand::playPause());
        break;
    case Qt::Key_Escape:
        if (m_onClose)
            m_onClose();
        break;
    case Qt::Key_Left:
        m_store.send(PlaybackCommand::previous());
        break;
    case Qt::Key_Right:
        m_store.send(PlaybackCommand::next());
        break;
    default:
        QWidget::keyPressEvent(event);
    }
}

} // namespace velta
