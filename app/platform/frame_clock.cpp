/*
 * Drives animation callbacks from one shared timer, with at most one frame callback and one
 * after-frame call per owner. Each tick gives its clients the same time, then runs the after-frame
 * calls; the timer rests while there are no clients.
 */
#include "platform/frame_clock.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <vector>

namespace velta {

FrameClock &FrameClock::shared()
{
    static FrameClock *clock = new FrameClock; // lives as long as the process
    return *clock;
}

FrameClock::FrameClock()
{
    double hz = 60;
    if (QScreen *screen = QGuiApplication::primaryScreen(); screen && screen->refreshRate() > 1)
        hz = screen->refreshRate();
    m_timer.setTimerType(Qt::PreciseTimer);
    // 60 Hz gives 16.67, rounded to 17 ms; the floor of 1 matters because a zero interval would
    // fire continuously.
    m_timer.setInterval(std::max(1, int(std::lround(1000.0 / hz))));
    connect(&m_timer, &QTimer::timeout, this, [this] { tick(ContinuousClock::now()); });
}

void FrameClock::start(QObject *owner, Frame frame)
{
    m_clients[owner] = Client{owner, std::move(frame)};
    if (!m_timer.isActive())
        m_timer.start();
}

void FrameClock::stop(QObject *owner)
{
    m_clients.erase(owner);
    if (m_clients.empty())
        m_timer.stop();
}

bool FrameClock::isRunning(const QObject *owner) const
{
    auto it = m_clients.find(owner);
    return it != m_clients.end() && it->second.owner;
}

void FrameClock::afterFrame(QObject *owner, std::function<void()> call)
{
    m_after[owner] = {owner, std::move(call)};
    // A running tick flushes at its end anyway; otherwise one queued flush serves all calls made
    // before it runs.
    if (!m_ticking && !m_flushQueued) {
        m_flushQueued = true;
        QMetaObject::invokeMethod(this, &FrameClock::flushAfterFrame, Qt::QueuedConnection);
    }
}

void FrameClock::tick(ContinuousClock::time_point now)
{
    m_ticking = true;
    // A client may stop itself or start another while advancing: walk a copy.
    std::vector<std::pair<const QObject *, Frame>> clients;
    clients.reserve(m_clients.size());
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (!it->second.owner) {
            it = m_clients.erase(it);
            continue;
        }
        clients.emplace_back(it->first, it->second.frame);
        ++it;
    }
    // The lookup skips a client that an earlier callback stopped; one started meanwhile waits for
    // the next tick.
    for (auto &[owner, frame] : clients)
        if (m_clients.count(owner))
            frame(now);
    m_ticking = false;
    flushAfterFrame();
    if (m_clients.empty())
        m_timer.stop();
}

void FrameClock::flushAfterFrame()
{
    m_flushQueued = false;
    // Taking the table first lets a call register another without disturbing this loop; with the
    // flag already cleared, that one queues its own flush.
    auto after = std::move(m_after);
    m_after.clear();
    for (auto &[owner, entry] : after)
        if (entry.first)
            entry.second();
}

} // namespace velta
