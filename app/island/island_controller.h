#pragma once

#include "activities/live_activity.h"
#include "design/island_state.h"
#include "design/notch_metrics.h"
#include "platform/continuous_clock.h"
#include "animation/spring.h"

#include <QObject>
#include <QRectF>

#include <functional>
#include <optional>

namespace velta {

class DelayedCall;
class IslandPanel;
class Modules;
class PointerState;
class Preferences;
class WeatherStore;

// The island's state machine: which state it shows, which page the open island shows
// and which live activity is on screen. It owns no view; the window and the views
// observe it. Main thread only.
class IslandController : public QObject {
    Q_OBJECT
public:
    enum class Page { music, equalizer, shelf, clipboard, notes, timer };

    // What the controller reads of the rest of the application. Each answer is asked
    // for when needed, so the stores behind them can come and go with their modules.
    struct Sources {
        // The now-playing store has a track title loaded.
        std::function<bool()> trackLoaded;
        // A switched-on module has something live to show (Services::hasLiveContent).
        std::function<bool()> hasLiveContent;
        WeatherStore *weather = nullptr;
    };

    // How long an activity stays set after the island left the activity state.
    static constexpr double activityTail = 0.45;
    // How often the mouse button is looked at while a file drag is in progress.
    static constexpr double dragWatchInterval = 0.15;

    IslandController(Sources sources, Modules &modules, Preferences &prefs, PointerState &pointer,
                     const NotchMetrics &metrics, IslandState state = IslandState::resting,
                     std::optional<LiveActivity> activity = std::nullopt, QObject *parent = nullptr);
    ~IslandController() override;

    IslandState state() const { return m_state; }
    // The spring of the latest state change; none means it jumps (reduced motion).
    std::optional<Spring> stateSpring() const { return m_stateSpring; }
    const NotchMetrics &metrics() const { return m_metrics; }
    Page page() const { return m_page; }
    bool dropTargeted() const { return m_dropTargeted; }
    const std::optional<LiveActivity> &activity() const { return m_activity; }
    Preferences &prefs() const { return m_prefs; }
    Modules &modules() const { return m_modules; }
    WeatherStore *weather() const { return m_sources.weather; }
    bool pointerInside() const { return m_pointerInside; }
    bool dragging() const { return m_dragging; }
    bool isTracking() const { return m_tracking; }
    // Opened by the shortcut (toggle()) and still open: the island then takes the keyboard.
    bool keyboardOpen() const { return m_keyboardOpen; }

    void setPage(Page page);
    void setDropTargeted(bool targeted);

    // The window that hosts the island; it clears this when it goes away.
    void setPanel(IslandPanel *panel);
    IslandPanel *panel() const { return m_panel; }

    // Moves to the idle state unless the pointer is over the island, a file drag is in
    // progress or a live activity is set.
    void playbackChanged();
    // Shows an activity for the given seconds; a newer one replaces it at once.
    void present(const LiveActivity &activity, double seconds);
    // When the island next lets go of the activity (the end of its time, then of its
    // tail); none when nothing is pending.
    std::optional<ContinuousClock::time_point> activityDeadline() const;
    // The global shortcut: opens the island for the keyboard, or returns an open one to
    // its idle state.
    void toggle();
    void expand();
    // A file drag reached the notch.
    void fileDragEntered();

    // The pointer is followed only between these two; the window reports crossings and
    // moves through pointerMoved(). Where the pointer is when tracking starts does not
    // count until it moves: a window mapped under a resting pointer gets an Enter, and
    // XWayland sends one at the last position it knew even when the pointer is far away.
    void startTracking();
    void stopTracking();
    void pointerMoved();
    // The pointer left every window of the island. It counts as outside whatever the X
    // server says of its position: XWayland keeps the last one it saw while the pointer
    // is over a Wayland window.
    void pointerGone();

    // Where the pointer counts as over the island, in global coordinates; empty
    // without a panel.
    QRectF hitRect() const;
    IslandState idleState() const;

Q_SIGNALS:
    void stateChanged(IslandState state);
    void pageChanged(Page page);
    void dropTargetedChanged(bool targeted);
    void activityChanged();
    // A store reported a change of track or of live content (every playbackChanged()
    // call, whatever the state does); views that show that content read it again.
    void liveContentChanged();
    void keyboardOpenChanged(bool open);

private:
    void go(IslandState target);
    void setPointerInside(bool inside);
    void setActivity(const std::optional<LiveActivity> &activity);
    void setKeyboardOpen(bool open);
    void watchDrag();
    void dragEnded();

    Sources m_sources;
    Modules &m_modules;
    Preferences &m_prefs;
    PointerState &m_pointer;
    NotchMetrics m_metrics;
    IslandState m_state = IslandState::resting;
    std::optional<Spring> m_stateSpring;
    Page m_page = Page::music;
    bool m_dropTargeted = false;
    std::optional<LiveActivity> m_activity;
    IslandPanel *m_panel = nullptr;
    DelayedCall *m_collapse;
    DelayedCall *m_activityTimer;
    DelayedCall *m_dragWatch;
    bool m_pointerInside = false;
    bool m_dragging = false;
    bool m_tracking = false;
    bool m_keyboardOpen = false;
    // The pointer's position when tracking started, until it moves away from it.
    std::optional<QPointF> m_startPointer;
};

} // namespace velta
