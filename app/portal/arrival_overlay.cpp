#include "portal/arrival_overlay.h"

#include "platform/motion_settings.h"
#include "platform/platform.h"
#include "platform/window_shape.h"
#include "design/island_state.h"
#include "portal/arrival_card.h"
#include "portal/arrival_layers.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <malloc.h>
#include <cmath>
#include <utility>

namespace velta {

namespace {
// The views alive: the sprites the drawings keep go with the last one.
int liveArrivalViews = 0;
} // namespace

ArrivalView::ArrivalView(Setup setup, QWidget *parent)
    : QWidget(parent)
    , m_scene(std::make_shared<Scene>(Scene{std::move(setup), std::nullopt}))
    , m_start(ContinuousClock::now())
{
    ++liveArrivalViews;
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_frame.setInterval(16);
    connect(&m_frame, &QTimer::timeout, this, [this] {
        if (m_scene->setup.reduceMotion)
            update();
        else
            drawAhead();
        if (elapsed() > ArrivalOverlay::lifetime)
            m_frame.stop();
    });
    m_frame.start();
}

ArrivalView::~ArrivalView()
{
    // The drawings' sprites outlive a frame, not the last arrival; a frame still being drawn
    // uses them and keeps them.
    if (--liveArrivalViews == 0 && !m_drawing)
        ArrivalLayers::dropSprites();
}

void ArrivalView::restart(Setup setup, std::optional<ArrivalCard::Prepared> card)
{
    // A frame of the old scene may still be drawn; it keeps that scene alive, and its
    // picture is dropped below.
    m_scene = std::make_shared<Scene>(Scene{std::move(setup), std::move(card)});
    m_dropSprites = false;
    m_shown = QImage();
    m_start = ContinuousClock::now();
    m_frozen.reset();
    m_frame.start();
    if (!m_scene->setup.reduceMotion)
        drawAhead();
    update();
}

void ArrivalView::rest()
{
    m_frame.stop();
    m_shown = QImage();
    m_spare = QImage();
    m_scene = std::make_shared<Scene>(Scene{});
    // The sprites go too, once no frame uses them.
    m_dropSprites = true;
    if (!m_drawing)
        dropSpritesNow();
}

void ArrivalView::dropSpritesNow()
{
    m_dropSprites = false;
    if (liveArrivalViews == 1)
        ArrivalLayers::dropSprites();
    // The frames were drawn on the pool's threads, each with its own heap: what they freed
    // stays with the process until handed back.
    ::malloc_trim(0);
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
    return ArrivalFX{m_scene->setup.transition, m_scene->setup.side,        m_scene->setup.target,
                     m_scene->setup.notch,      QSizeF(size()),              ArrivalCard::size(m_scene->setup.preview)};
}

void ArrivalView::render(QPainter &painter, double t) const
{
    const double dpr = std::max(1.0, painter.device() ? painter.device()->devicePixelRatioF() : 1.0);
    if (!m_scene->card || m_scene->card->dpr != dpr)
        m_scene->card = ArrivalCard::prepare(m_scene->setup.preview, m_scene->setup.title, dpr);
    drawFrame(*m_scene, QSizeF(size()), painter, t);
}

void ArrivalView::drawAhead()
{
    if (m_drawing || !isVisible())
        return;
    const double dpr = std::max(1.0, devicePixelRatioF());
    if (!m_scene->card || m_scene->card->dpr != dpr)
        m_scene->card = ArrivalCard::prepare(m_scene->setup.preview, m_scene->setup.title, dpr);
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    QImage canvas = std::move(m_spare);
    if (canvas.size() != pixels || canvas.devicePixelRatio() != dpr) {
        canvas = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        canvas.setDevicePixelRatio(dpr);
    }
    // The frame for when it will show: a frame from now.
    const double t = elapsed() + m_frame.interval() / 1000.0;
    QPointer<ArrivalView> self(this);
    auto draw = [self, scene = m_scene, size = QSizeF(size()), canvas = std::move(canvas), t]() mutable {
        canvas.fill(Qt::transparent);
        {
            QPainter painter(&canvas);
            drawFrame(*scene, size, painter, t);
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, scene, canvas = std::move(canvas)]() mutable {
                if (!self)
                    return;
                self->m_drawing = false;
                if (self->m_dropSprites)
                    self->dropSpritesNow();
                if (scene != self->m_scene) {
                    self->m_spare = std::move(canvas);
                    return;
                }
                self->m_spare = std::exchange(self->m_shown, std::move(canvas));
                self->update();
            },
            Qt::QueuedConnection);
    };
    m_drawing = ArrivalLayers::startOnPaintThread(std::move(draw));
    // No thread free: the next tick tries again, the frame shown stays.
}

void ArrivalView::drawFrame(const Scene &scene, QSizeF size, QPainter &painter, double t)
{
    const Setup &setup = scene.setup;
    const ArrivalFX effect{setup.transition, setup.side, setup.target, setup.notch, size,
                           ArrivalCard::size(setup.preview)};
    painter.save();
    if (!setup.reduceMotion) {
        painter.translate(effect.shake(t));
        effect.drawBackground(painter, t);
    }
    ArrivalCard::paint(painter, *scene.card, effect.card(t, setup.reduceMotion));
    if (!setup.reduceMotion)
        effect.drawForeground(painter, t);
    painter.restore();
}

void ArrivalView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (m_scene->setup.reduceMotion) {
        // Only the card, in a small window: nothing large enough to be worth a thread.
        if (m_scene->card)
            render(painter, elapsed());
        return;
    }
    if (m_frozen) {
        render(painter, *m_frozen);
        return;
    }
    if (!m_shown.isNull())
        painter.drawImage(QPointF(0, 0), m_shown);
}

ArrivalOverlay::ArrivalOverlay(MotionSettings &motion, bool composited)
    : m_motion(motion)
    , m_composited(composited)
{
    m_cards.setMaxThreadCount(1);
}

ArrivalOverlay::~ArrivalOverlay()
{
    // A card still being made reports to a gone overlay through its guarded pointer.
    m_cards.waitForDone();
    delete m_window.data();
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
    // The card (a photo scaled, its ghosts, its title measured) is made off the main thread
    // and the arrival starts once it is ready; a newer play makes the older one's void.
    const quint64 play = ++m_plays;
    const double dpr = std::max(1.0, screen->devicePixelRatio());
    QPointer<ArrivalOverlay> self(this);
    m_cards.start([self, setup = std::move(setup), frame, dpr, play]() mutable {
        ArrivalCard::Prepared card = ArrivalCard::prepare(setup.preview, setup.title, dpr);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, setup = std::move(setup), frame, card = std::move(card), play]() mutable {
                if (self && play == self->m_plays)
                    self->show(std::move(setup), frame, std::move(card));
            },
            Qt::QueuedConnection);
    });
}

void ArrivalOverlay::show(ArrivalView::Setup setup, QRect frame, ArrivalCard::Prepared card)
{
    if (!m_window) {
        auto *window = new ArrivalView(setup);
        window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus |
                               Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint);
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        window->setAttribute(Qt::WA_X11DoNotAcceptFocus);
        window->setWindowTitle(QStringLiteral("Velta"));
        if (m_composited) {
            window->setAttribute(Qt::WA_TranslucentBackground);
        } else {
            QPalette palette = window->palette();
            palette.setColor(QPalette::Window, Qt::black);
            window->setPalette(palette);
            window->setAutoFillBackground(true);
        }
        m_window = window;
        m_hide.setSingleShot(true);
        m_hide.setInterval(int(lifetime * 1000));
        connect(&m_hide, &QTimer::timeout, this, [this] {
            if (!m_window)
                return;
            m_window->hide();
            m_window->rest();
        });
    }
    ArrivalView *window = m_window;
    if (!m_composited) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(0, 0, frame.width(), frame.height()), 30, 30);
        window->setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }
    window->setGeometry(frame);
    if (!window->isVisible()) {
        window->winId();
        // Clicks fall through to whatever lies below, wherever they land.
        WindowShape::setInputRegion(*window->windowHandle(), QRegion());
        window->show();
    }
    window->restart(std::move(setup), std::move(card));
    m_hide.start();
}

} // namespace velta
