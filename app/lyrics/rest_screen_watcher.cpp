#include "lyrics/rest_screen_watcher.h"

#include "lyrics/lyrics_stage.h"
#include "music/now_playing_store.h"
#include "platform/defaults.h"
#include "platform/idle_time.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace velta {

namespace {

// More than any idle time a session lasts; only there to keep the product finite.
constexpr double maxMinutes = 1e6;

} // namespace

RestScreenWatcher::RestScreenWatcher(NowPlayingStore &store, Defaults &defaults, IdleSource idle, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_defaults(defaults)
    , m_idle(std::move(idle))
{
    m_defaults.registerDefaults({{enabledKey, true}, {minutesKey, 2}});
    m_timer.setInterval(checkIntervalMs);
    m_timer.setTimerType(Qt::VeryCoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, &RestScreenWatcher::check);
}

double RestScreenWatcher::idleSeconds()
{
    return Platform::idleSeconds().value_or(0);
}

void RestScreenWatcher::start()
{
    if (m_started)
        return;
    m_started = true;
    connect(&m_store, &NowPlayingStore::infoChanged, this, &RestScreenWatcher::followPlayback);
    followPlayback();
}

void RestScreenWatcher::followPlayback()
{
    // A check finds nothing to do while nothing plays, so the resting island does not tick.
    const bool playing = m_store.info().isPlaying;
    if (playing && !m_timer.isActive())
        m_timer.start();
    else if (!playing)
        m_timer.stop();
}

double RestScreenWatcher::idleLimit() const
{
    const double minutes = m_defaults.number(minutesKey).value_or(2);
    // Clamped first, so neither a huge nor a broken value turns into a wrong product.
    const double clamped = std::isfinite(minutes) ? std::clamp(std::trunc(minutes), 1.0, maxMinutes) : 1.0;
    return clamped * 60;
}

void RestScreenWatcher::check()
{
    if (!m_defaults.boolValue(enabledKey).value_or(true))
        return;
    if (!m_store.info().isPlaying)
        return;
    LyricsStage &stage = LyricsStage::shared();
    if (stage.window())
        return;
    if (m_idle && m_idle() >= idleLimit())
        stage.show(m_store, true);
}

} // namespace velta
