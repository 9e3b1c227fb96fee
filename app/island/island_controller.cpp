/*
 * Decides which state the island is in from the pointer, file drags, the shortcut, playback and
 * timed activities. State changes pass through go(), which picks the spring and tells observers,
 * while pointer reports pass through setPointerInside(), which opens the island or schedules its
 * collapse. A file drag suspends pointer handling until dragEnded() works out afresh where the
 * pointer is. Delayed calls carry the collapse, the activity's time and the drag watch, and each
 * is cancelled or restarted when newer input overtakes it.
 */
#include "island/island_controller.h"

#include "island/island_panel.h"
#include "platform/delayed_call.h"
#include "platform/pointer_state.h"
#include "shell/modules.h"
#include "shell/preferences.h"

#include <utility>

namespace velta {

namespace {

// Half-open like the pointer's pixel grid: a pointer on the right or bottom edge is out.
bool containsPoint(const QRectF &r, QPointF p)
{
    return p.x() >= r.left() && p.x() < r.right() && p.y() >= r.top() && p.y() < r.bottom();
}

} // namespace

// Modules, preferences and pointer are held by reference and must outlive the controller; the
// metrics are copied. The starting state and activity are set without a signal.
IslandController::IslandController(Sources sources, Modules &modules, Preferences &prefs, PointerState &pointer,
                                   const NotchMetrics &metrics, IslandState state,
                                   std::optional<LiveActivity> activity, QObject *parent)
    : QObject(parent)
    , m_sources(std::move(sources))
    , m_modules(modules)
    , m_prefs(prefs)
    , m_pointer(pointer)
    , m_metrics(metrics)
    , m_state(state)
    , m_activity(std::move(activity))
    , m_collapse(new DelayedCall(this))
    , m_activityTimer(new DelayedCall(this))
    , m_dragWatch(new DelayedCall(this))
{
}

IslandController::~IslandController() = default;

void IslandController::setPage(Page page)
{
    if (m_page == page)
        return;
    m_page = page;
    Q_EMIT pageChanged(page);
}

void IslandController::setDropTargeted(bool targeted)
{
    if (m_dropTargeted == targeted)
        return;
    m_dropTargeted = targeted;
    Q_EMIT dropTargetedChanged(targeted);
}

void IslandController::setActivity(const std::optional<LiveActivity> &activity)
{
    if (m_activity == activity)
        return;
    m_activity = activity;
    Q_EMIT activityChanged();
}

void IslandController::setPanel(IslandPanel *panel)
{
    m_panel = panel;
}

IslandState IslandController::idleState() const
{
    // An unset source counts as a no, so a controller without sources idles at resting.
    if (m_sources.trackLoaded && m_sources.trackLoaded())
        return IslandState::compact;
    if (m_sources.hasLiveContent && m_sources.hasLiveContent())
        return IslandState::compact;
    return IslandState::resting;
}

void IslandController::go(IslandState target)
{
    if (target == m_state)
        return;
    // The spring and the state are stored before the signal, so a slot that reads stateSpring()
    // and state() gets the pair for this change.
    m_stateSpring = m_prefs.spring(isOpening(target));
    m_state = target;
    Q_EMIT stateChanged(target);
    if (target != IslandState::expanded)
        setKeyboardOpen(false);
}

void IslandController::setKeyboardOpen(bool open)
{
    if (m_keyboardOpen == open)
        return;
    m_keyboardOpen = open;
    Q_EMIT keyboardOpenChanged(open);
}

void IslandController::playbackChanged()
{
    // Sent before the checks below, so views refresh even while the pointer, a drag or an activity
    // holds the state.
    Q_EMIT liveContentChanged();
    if (m_pointerInside || m_dragging || m_activity)
        return;
    go(idleState());
}

void IslandController::present(const LiveActivity &activity, double seconds)
{
    // The pending call may be an older activity's end or its tail; left running, it would clear
    // the new activity early.
    m_activityTimer->cancel();
    setActivity(activity);
    if (!m_pointerInside && m_state != IslandState::activity)
        go(IslandState::activity);
    // One timer runs both phases. With 3 seconds given, the island leaves the activity state at 3
    // s and the activity is cleared at 3.45 s.
    m_activityTimer->start(seconds, [this] {
        // An island opened in the meantime stays open; only the activity is cleared later.
        if (m_state == IslandState::activity)
            go(idleState());
        m_activityTimer->start(activityTail, [this] {
            setActivity(std::nullopt);
            // A playback change that came during the tail was skipped for the activity;
            // without this the island would stay on a stale state.
            playbackChanged();
        });
    });
}

std::optional<ContinuousClock::time_point> IslandController::activityDeadline() const
{
    if (!m_activityTimer->isPending())
        return std::nullopt;
    return m_activityTimer->deadline();
}

void IslandController::toggle()
{
    if (m_state == IslandState::expanded) {
        m_collapse->cancel();
        go(idleState());
        return;
    }
    expand();
    // Set only after expanding, because go() clears the flag for other states. An island opened by
    // hovering never gets it here.
    setKeyboardOpen(m_state == IslandState::expanded);
}

void IslandController::expand()
{
    if (m_state == IslandState::expanded)
        return;
    // The page changes before the state, so observers of the opening already find the music page.
    if (m_prefs.openOnMusic() && m_page != Page::music)
        setPage(Page::music);
    go(IslandState::expanded);
}

void IslandController::startTracking()
{
    m_tracking = true;
    m_startPointer = m_pointer.position();
    pointerMoved();
}

void IslandController::stopTracking()
{
    m_tracking = false;
    m_collapse->cancel();
    m_dragWatch->cancel();
    // Nobody will see the button go up any more.
    m_dragging = false;
    setDropTargeted(false);
}

QRectF IslandController::hitRect() const
{
    if (!m_panel)
        return {};
    // The area follows the current state's size. For a closed 200 by 32 island under a panel
    // centred at x 960 with its top at 0, it spans x 857 to 1063 and y -1 to 35.
    QSizeF s = size(m_state, m_metrics, Preferences::scale(m_prefs.islandSize()));
    double pad = m_state == IslandState::expanded ? 6 : 3;
    QRectF frame = m_panel->frame();
    // Reaches one point above the panel, so a pointer pushed against the top edge of
    // the screen is over the island.
    return {frame.center().x() - s.width() / 2 - pad, frame.top() - 1, s.width() + 2 * pad, s.height() + pad + 1};
}

void IslandController::pointerMoved()
{
    if (!m_tracking || m_dragging)
        return;
    const QPointF position = m_pointer.position();
    if (m_startPointer) {
        if (position == *m_startPointer) {
            setPointerInside(false);
            return;
        }
        m_startPointer.reset();
    }
    setPointerInside(containsPoint(hitRect(), position));
}

void IslandController::pointerGone()
{
    if (!m_tracking || m_dragging)
        return;
    setPointerInside(false);
}

void IslandController::setPointerInside(bool inside)
{
    // Applied even when the inside flag is unchanged, since a file drag turns mouse events on
    // without touching that flag.
    if (m_panel)
        m_panel->setIgnoresMouseEvents(!inside);
    if (inside == m_pointerInside)
        return;
    m_pointerInside = inside;
    // Coming back before the close delay ends keeps the island open.
    m_collapse->cancel();
    if (inside) {
        if (m_prefs.openMode() == Preferences::OpenMode::hover)
            expand();
        return;
    }
    // The idle state is asked for when the delay ends, so playback that started or stopped
    // meanwhile counts.
    m_collapse->start(m_prefs.closeDelay(), [this] { go(idleState()); });
}

void IslandController::fileDragEntered()
{
    if (!m_modules.isOn(VeltaModule::shelf))
        return;
    // Set before the page and state signals, so a pointer or playback report arriving during them
    // cannot close the island.
    m_dragging = true;
    if (m_panel)
        m_panel->setIgnoresMouseEvents(false);
    m_collapse->cancel();
    setPage(Page::shelf);
    go(IslandState::expanded);
    // A newer drag replaces the watch; only the watch of the latest drag ends it.
    m_dragWatch->start(0.0, [this] { watchDrag(); });
}

void IslandController::watchDrag()
{
    // Looks again at each interval while the button is held, so the end of a drag is noticed up to
    // about 0.15 s late.
    if (m_pointer.leftButtonDown()) {
        m_dragWatch->start(dragWatchInterval, [this] { watchDrag(); });
        return;
    }
    dragEnded();
}

void IslandController::dragEnded()
{
    // Cleared first, because pointerMoved() returns early during a drag.
    m_dragging = false;
    setDropTargeted(false);
    // Forgetting the old flag makes pointerMoved() decide afresh. A pointer over the island counts
    // as a new entry and keeps it open; otherwise the island goes idle at once, without the close
    // delay.
    m_pointerInside = false;
    pointerMoved();
    if (!m_pointerInside)
        go(idleState());
}

} // namespace velta
