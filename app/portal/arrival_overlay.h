#pragma once

#include "platform/continuous_clock.h"
#include "platform/screen_info.h"
#include "portal/arrival_card.h"
#include "portal/arrival_fx.h"

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace velta {

class MotionSettings;

// Draws one arrival: the background drawing, the card and the foreground drawing of its
// transition for the time since `start` (or `frozen`), shaken together by the volcano.
// Holds no animation state: every frame is computed from the time alone.
class ArrivalView : public QWidget {
    Q_OBJECT
public:
    struct Setup {
        portal::PortalTransition transition = portal::PortalTransition::ink;
        PortalReceiver::Side side = PortalReceiver::Side::left;
        QPointF target;
        QPointF notch;
        QImage preview;
        QString title;
        bool reduceMotion = false;
    };
    ArrivalView(Setup setup, QWidget *parent = nullptr);
    ~ArrivalView() override;

    // Stops the animation at `t` seconds (none: it runs on the clock).
    void setFrozen(std::optional<double> t);
    double elapsed() const;
    ArrivalFX fx() const;
    // Draws the frame for t onto the painter: the whole of it, drawn on a thread of Qt's
    // pool into an image of the view's size, then laid on at once.
    void render(QPainter &painter, double t) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void drawFrame(QPainter &painter, double t) const;

    Setup m_setup;
    // Made at the first frame, again only when the pixel ratio changes.
    mutable std::optional<ArrivalCard::Prepared> m_card;
    // The frame as drawn last, kept so that no frame allocates a screen-sized image.
    mutable QImage m_canvas;
    ContinuousClock::time_point m_start;
    std::optional<double> m_frozen;
    QTimer m_frame;
};

// Plays arrivals over the screen under the pointer: a see-through window that never takes
// a click or the focus, gone 3.6 s after `play`. A newer arrival replaces the window at
// once. Without a compositor nothing can be see-through, so the card fades in and out in a
// small black window of the island's own look instead, just below the island's notice.
class ArrivalOverlay : public QObject {
    Q_OBJECT
public:
    static constexpr double lifetime = 3.6;
    // Between the island's notice and the card of the form without a compositor.
    static constexpr double reducedGap = 8;

    ArrivalOverlay(MotionSettings &motion, bool composited);
    static ArrivalOverlay &shared();

    void play(portal::PortalTransition transition, PortalReceiver::Side side, const QImage &preview, const QString &title);
    // The window shown now, if any.
    QWidget *window() const { return m_window; }

    // Where the card lands: the pointer (global) within the screen, kept 210 points from the
    // sides and 240 from the top and bottom; in the screen's own coordinates.
    static QPointF landing(const QRectF &screen, QPointF pointer);
    // The point the card is swallowed into: under the notch, 12 points below the top.
    static QPointF notchPoint(const ScreenInfo &screen);
    // The small window of the form without a compositor: under the notch, below the
    // island's notice.
    static QRect reducedFrame(const ScreenInfo &screen, const QImage &preview, const QString &title);

private:
    MotionSettings &m_motion;
    bool m_composited;
    QPointer<QWidget> m_window;
};

} // namespace velta
