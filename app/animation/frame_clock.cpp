/*
 * Calls every registered owner's frame function from one shared timer. start() and stop() edit the
 * client map and then call retime(), which picks the timer's interval or halts it when no client
 * is left. A tick runs the frame calls, then the after-frame calls, then retimes again. Owners are
 * tracked by QPointer, so destroyed ones are not called.
 */
#include "animation/frame_clock.h"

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
    // Without a screen, or with a reported rate of 1 or less, 60 Hz is assumed.
    if (QScreen *screen = QGuiApplication::primaryScreen(); screen && screen->refreshRate() > 1)
        hz = screen->refreshRate();
    m_timer.setTimerType(Qt::PreciseTimer);
    // Rounded to whole milliseconds: 60 Hz gives 17, 144 Hz gives 7. The floor of 1 prevents a
    // zero interval.
    m_frameInterval = std::max(1, int(std::lround(1000.0 / hz)));
    m_timer.setInterval(m_frameInterval);
    connect(&m_timer, &QTimer::timeout, this, [this] { tick(ContinuousClock::now()); });
}

void FrameClock::start(QObject *owner, Frame frame, double rate)
{
    Client &client = m_clients[owner];
    // Only a new client connects to destroyed; replacing the frame of a running one keeps its
    // single connection.
    if (!client.owner)
        // A client that goes away stops asking for frames.
        client.gone = connect(owner, &QObject::destroyed, this, [this, owner] { stop(owner); });
    client.owner = owner;
    client.frame = std::move(frame);
    client.rate = rate;
    retime();
}

void FrameClock::stop(QObject *owner)
{
    if (auto it = m_clients.find(owner); it != m_clients.end()) {
        disconnect(it->second.gone);
        m_clients.erase(it);
    }
    retime();
}

void FrameClock::retime()
{
    if (m_clients.empty()) {
        m_timer.stop();
        return;
    }
    int interval = 0;
    for (const auto &[key, client] : m_clients) {
        // A rate can slow a client down but not beat the screen. At 60 Hz, a rate of 10 wants 100
        // ms and a rate of 120 is held at 17.
        const int wanted = client.rate > 0 ? std::max(m_frameInterval, int(std::lround(1000.0 / client.rate)))
                                           : m_frameInterval;
        interval = interval == 0 ? wanted : std::min(interval, wanted);
    }
    // Setting the interval of a running timer restarts its wait, so an unchanged one is left
    // alone.
    if (m_timer.interval() != interval)
        m_timer.setInterval(interval);
    if (!m_timer.isActive())
        m_timer.start();
}

bool FrameClock::isRunning(const QObject *owner) const
{
    auto it = m_clients.find(owner);
    return it != m_clients.end() && it->second.owner;
}

void FrameClock::afterFrame(QObject *owner, std::function<void()> call)
{
    m_after[owner] = {owner, std::move(call)};
    // Inside a tick no event is needed, since the tick flushes at its end. Outside one, a single
    // queued call serves all owners.
    if (!m_ticking && !m_flushQueued) {
        m_flushQueued = true;
        QMetaObject::invokeMethod(this, &FrameClock::flushAfterFrame, Qt::QueuedConnection);
    }
}

void FrameClock::tick(ContinuousClock::time_point now)
{
    m_ticking = true;
    ++m_tickCount;
    // A client may stop itself or start another while advancing: walk a copy, kept
    // between ticks so a frame allocates nothing.
    auto clients = std::move(m_walk);
    clients.clear();
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (!it->second.owner) {
            it = m_clients.erase(it);
            continue;
        }
        clients.emplace_back(it->first, it->second.frame);
        ++it;
    }
    // Looked up again before each call, so an owner stopped earlier in this tick is skipped; one
    // added during it waits for the next.
    for (auto &[owner, frame] : clients)
        if (m_clients.count(owner))
            frame(now);
    clients.clear();
    m_walk = std::move(clients);
    m_ticking = false;
    flushAfterFrame();
    retime();
}

void FrameClock::flushAfterFrame()
{
    m_flushQueued = false;
    // Moved out first, so a call that asks for another after-frame call fills the emptied map and
    // does not disturb this loop.
    auto after = std::move(m_after);
    m_after.clear();
    for (auto &[owner, entry] : after)
        if (entry.first)
            entry.second();
}

} // namespace velta
