#pragma once

#include "platform/continuous_clock.h"

#include <QMetaObject>
#include <QPoint>
#include <QWidget>

class QScreen;

#include <functional>
#include <optional>

namespace velta {

class DelayedCall;
class LyricsStageView;
class NowPlayingStore;
class Preferences;

// The lyrics stage's window: frameless, above everything, covering a whole screen. A
// window manager that tiles (i3, sway) gives it a tile instead of the frame it asks
// for: there it asks for the full-screen state, which such managers honour. Elsewhere
// it stays a plain window, which a compositor keeps drawing with its opacity.
//
// In normal mode Space plays or pauses, Left and Right change track and Escape closes.
// In rest mode the stage is a screen saver: a click, a key (a modifier alone is no key),
// a scroll, or pointer movement adding up to more than 4 points since opening calls
// onClose, and that input goes no further.
class StageWindow : public QWidget {
    Q_OBJECT
public:
    StageWindow(NowPlayingStore &store, Preferences &prefs, bool restMode, std::function<void()> onClose,
                const QRect &screenFrame);
    ~StageWindow() override;

    bool restMode() const { return m_restMode; }
    // Covers `screen` from now on, following its geometry as it changes (a new resolution,
    // a screen rearranged).
    void follow(QScreen *screen);
    LyricsStageView *view() const { return m_view; }

    // Fades to `opacity` over `seconds` (at once for 0).
    void fade(double opacity, double seconds);
    double fadeTarget() const { return m_fadeTo; }
    // The opacity as faded now; the window system shows it where it can.
    double opacity() const { return m_opacity; }
    // Fades out, then hides and deletes itself `orderOut` seconds from now.
    void orderOutAfter(double fadeSeconds, double orderOut);
    bool isClosing() const { return m_closing; }

    // Pointer movement seen in rest mode so far, in points (|dx| + |dy| summed).
    double travelled() const { return m_travelled; }
    static constexpr double restMovementLimit = 4;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    bool closesRest(QEvent *event);
    void cover(const QRect &frame);
    void askFullScreenWhenTiled();
    void stepFade(ContinuousClock::time_point now);
    void setOpacity(double opacity);

    NowPlayingStore &m_store;
    bool m_restMode;
    std::function<void()> m_onClose;
    LyricsStageView *m_view;
    DelayedCall *m_orderOut;
    QMetaObject::Connection m_screenFollow;
    // The screen's frame the window is to cover.
    QRect m_frame;
    bool m_closing = false;
    std::optional<QPoint> m_lastPointer;
    double m_travelled = 0;
    double m_opacity = 0;
    double m_fadeFrom = 0;
    double m_fadeTo = 0;
    double m_fadeSeconds = 0;
    std::optional<ContinuousClock::time_point> m_fadeStart;
};

} // namespace velta
