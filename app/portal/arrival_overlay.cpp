#include "portal/arrival_overlay.h"

#include "platform/motion_settings.h"
#include "platform/platform.h"
#include "platform/window_shape.h"
#include "design/island_state.h"
#include "portal/arrival_card.h"
#include "portal/arrival_layers.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace velta {

namespace {
// The views alive: the sprites the drawings keep go with the last one.
int liveArrivalViews = 0;
} // namespace

ArrivalView::ArrivalView(Setup setup, QWidget *parent)
    : QWidget(parent)
    , m_setup(std::move(setup))
    , m_start(ContinuousClock::now())
{
    ++liveArrivalViews;
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_frame.setInterval(16);
    connect(&m_frame, &QTimer::timeout, this, [this] {
        update();
        if (elapsed() > ArrivalOverlay::lifetime)
            m_frame.stop();
    });
    m_frame.start();
}

ArrivalView::~ArrivalView()
{
    // The drawings' sprites outlive a frame, not the last arrival: a newer one may already
    // play while this one goes.
    if (--liveArrivalViews == 0)
        ArrivalLayers::dropSprites();
}

void ArrivalView::setFrozen(std::optional<double> t)
{
    m_frozen = t;
    if (t)
        m_frame.stop();
    update();
}

double ArrivalView::elapsed() const
{
    return m_frozen ? *m_frozen : seconds(ContinuousClock::now() - m_start);
}

ArrivalFX ArrivalView::fx() const
{
    return ArrivalFX{m_setup.transition, m_setup.side, m_setup.target, m_setup.notch, QSizeF(size()),
                     ArrivalCard::size(m_setup.preview)};
}

void ArrivalView::render(QPainter &painter, double t) const
{
    const double dpr = std::max(1.0, painter.device() ? painter.device()->devicePixelRatioF() : 1.0);
    if (!m_card || m_card->dpr != dpr)
        m_card = ArrivalCard::prepare(m_setup.preview, m_setup.title, dpr);
    if (m_setup.reduceMotion) {
        // Only the card, in a small window: nothing large enough to be worth a thread.
        drawFrame(painter, t);
        return;
    }
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    if (m_canvas.size() != pixels || m_canvas.devicePixelRatio() != dpr) {
        m_canvas = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        m_canvas.setDevicePixelRatio(dpr);
    }
    ArrivalLayers::onPaintThread([&] {
        m_canvas.fill(Qt::transparent);
        QPainter canvas(&m_canvas);
        drawFrame(canvas, t);
    });
    painter.drawImage(QPointF(0, 0), m_canvas);
}

void ArrivalView::drawFrame(QPainter &painter, double t) const
{
    const ArrivalFX effect = fx();
    painter.save();
    if (!m_setup.reduceMotion) {
        painter.translate(effect.shake(t));
        effect.drawBackground(painter, t);
    }
    ArrivalCard::paint(painter, *m_card, effect.card(t, m_setup.reduceMotion));
    if (!m_setup.reduceMotion)
        effect.drawForeground(painter, t);
    painter.restore();
}

void ArrivalView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    render(painter, elapsed());
}

ArrivalOverlay::ArrivalOverlay(MotionSettings &motion, bool composited)
    : m_motion(motion)
    , m_composited(composited)
{
}

ArrivalOverlay &ArrivalOverlay::shared()
{
    static ArrivalOverlay *overlay = new ArrivalOverlay(Platform::motionSettings(), WindowShape::compositing());
    return *overlay;
}

QPointF ArrivalOverlay::landing(const QRectF &screen, QPointF pointer)
{
    const QPointF local = pointer - screen.topLeft();
    const double w = screen.width(), h = screen.height();
    return {std::min(w - 210, std::max(210.0, local.x())), std::min(h - 240, std::max(240.0, local.y()))};
}

QPointF ArrivalOverlay::notchPoint(const ScreenInfo &screen)
{
    const QPointF anchor = screen.islandAnchor();
    return anchor - screen.frame.topLeft() + QPointF(0, 12);
}

QRect ArrivalOverlay::reducedFrame(const ScreenInfo &screen, const QImage &preview, const QString &title)
{
    const QSizeF stack = ArrivalCard::stackSize(preview, title);
    const int width = int(std::ceil(stack.width() + 48));
    const int height = int(std::ceil(stack.height() + 48));
    const double centre = notchPoint(screen).x() + screen.frame.left();
    // The island shows the arrival's notice at the same time: the card hangs below it, so
    // that neither hides the other. The notice's height does not depend on the scale.
    const double notice = size(IslandState::activity, NotchMetrics::of(screen), 1).height();
    const double top = screen.islandAnchor().y() + notice + reducedGap;
    return {int(std::lround(centre - width / 2.0)), int(std::ceil(top)), width, height};
}

void ArrivalOverlay::play(portal::PortalTransition transition, PortalReceiver::Side side, const QImage &preview,
                          const QString &title)
{
    const QPoint mouse = QCursor::pos();
    QScreen *screen = QGuiApplication::screenAt(mouse);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const ScreenInfo info = ScreenInfo::of(*screen);

    if (m_window)
        m_window->deleteLater();

    ArrivalView::Setup setup{transition, side, {}, {}, preview, title, m_motion.reduceMotion()};
    QRect frame;
    if (m_composited) {
        frame = info.frame.toAlignedRect();
        setup.target = landing(info.frame, mouse);
        setup.notch = notchPoint(info);
    } else {
        frame = reducedFrame(info, preview, title);
        setup.reduceMotion = true;
        setup.target = QPointF(frame.width() / 2.0, frame.height() / 2.0);
        setup.notch = QPointF(frame.width() / 2.0, 0);
    }

    auto *window = new ArrivalView(setup);
    window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setAttribute(Qt::WA_X11DoNotAcceptFocus);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Velta"));
    if (m_composited) {
        window->setAttribute(Qt::WA_TranslucentBackground);
    } else {
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, Qt::black);
        window->setPalette(palette);
        window->setAutoFillBackground(true);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(0, 0, frame.width(), frame.height()), 30, 30);
        window->setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }
    window->setGeometry(frame);
    window->winId();
    // Clicks fall through to whatever lies below, wherever they land.
    WindowShape::setInputRegion(*window->windowHandle(), QRegion());
    window->show();
    m_window = window;

    QPointer<QWidget> shown(window);
    QPointer<ArrivalOverlay> self(this);
    QTimer::singleShot(int(lifetime * 1000), window, [shown, self] {
        if (!shown)
            return;
        shown->close();
        if (self && self->m_window == shown)
            self->m_window = nullptr;
    });
}

} // namespace velta
