#pragma once

#include "platform/continuous_clock.h"
#include "platform/screen_info.h"
#include "portal/arrival_card.h"
#include "portal/arrival_fx.h"

#include <QImage>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>

namespace velta {

class MotionSettings;

// Draws one arrival: the background drawing, the card and the foreground drawing of its
// transition for the time since `start` (or `frozen`), shaken together by the volcano.
// Holds no animation state: every frame is computed from the time alone. On screen, each
// frame is drawn ahead on a thread of Qt's pool and shown once it is ready; the main thread
// never waits for one.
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

    // Plays `setup` from its start, with its card made already (none: made at the first
    // frame).
    void restart(Setup setup, std::optional<ArrivalCard::Prepared> card);
    // Stops the animation at `t` seconds (none: it runs on the clock).
    void setFrozen(std::optional<double> t);
    double elapsed() const;
    ArrivalFX fx() const;
    // Draws the frame for t onto the painter, here and now.
    void render(QPainter &painter, double t) const;
    // Lets go of the frames and the card: the window is hidden until the next arrival.
    void rest();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // What a frame is drawn from, shared with the frame being drawn on the pool.
    struct Scene {
        Setup setup;
        std::optional<ArrivalCard::Prepared> card;
    };
    static void drawFrame(const Scene &scene, QSizeF size, QPainter &painter, double t);
    void drawAhead();
    void dropSpritesNow();

    std::shared_ptr<Scene> m_scene;
    // The frame ready to show, and the one last shown, drawn over again for the next frame
    // so that no frame allocates a screen-sized image.
    QImage m_shown;
    QImage m_spare;
    bool m_drawing = false;
    bool m_dropSprites = false;
    ContinuousClock::time_point m_start;
    std::optional<double> m_frozen;
    QTimer m_frame;
};

// Plays arrivals over the screen under the pointer: a see-through window that never takes
// a click or the focus, hidden 3.6 s after `play`. One window serves every arrival: a newer
// one replaces what it shows at once. The card is made on a worker before it shows. Without a compositor nothing can be see-through, so the card fades in and out in a
// small black window of the island's own look instead, just below the island's notice.
class ArrivalOverlay : public QObject {
    Q_OBJECT
public:
    static constexpr double lifetime = 3.6;
    // Between the island's notice and the card of the form without a compositor.
    static constexpr double reducedGap = 8;

    ArrivalOverlay(MotionSettings &motion, bool composited);
    // Takes its window along.
    ~ArrivalOverlay() override;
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
    void show(ArrivalView::Setup setup, QRect frame, ArrivalCard::Prepared card);

    MotionSettings &m_motion;
    bool m_composited;
    QPointer<ArrivalView> m_window;
    QTimer m_hide;
    // Makes the cards; the latest play wins over one still being made.
    QThreadPool m_cards;
    quint64 m_plays = 0;
};

} // namespace velta
