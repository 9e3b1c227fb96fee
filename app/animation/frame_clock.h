#pragma once

#include "platform/continuous_clock.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <map>
#include <vector>

namespace velta {

// The one clock that drives every motion on screen: each running spring, keyframe run
// and timed redraw advances on the same tick, at the screen's refresh rate. It ticks
// only while someone asks for frames; with nothing moving it is idle. After each tick
// the after-frame calls run once each, so a window's shape is set at most once a frame.
// Main thread only.
class FrameClock : public QObject {
    Q_OBJECT
public:
    using Frame = std::function<void(ContinuousClock::time_point now)>;

    static FrameClock &shared();

    // `owner` advances on every tick until stop() or its destruction; asking again
    // replaces its call. With a rate the owner is content with that many ticks a second,
    // and while only such owners run the clock ticks no faster than the fastest of them.
    void start(QObject *owner, Frame frame, double rate = 0);
    void stop(QObject *owner);
    bool isRunning(const QObject *owner) const;
    // Whether anything ticks at all.
    bool isActive() const { return m_timer.isActive(); }

    // Runs `call` once after the current tick (or soon, outside a tick); asking again
    // for the same owner before it runs keeps one call.
    void afterFrame(QObject *owner, std::function<void()> call);

    // One tick at `now`; the timer calls it with the clock's reading, tests choose.
    void tick(ContinuousClock::time_point now);

    int interval() const { return m_timer.interval(); }
    // Ticks since the start of the process.
    quint64 tickCount() const { return m_tickCount; }
    // One frame at the screen's rate, in milliseconds.
    int frameInterval() const { return m_frameInterval; }

private:
    FrameClock();
    void flushAfterFrame();

    struct Client {
        QPointer<QObject> owner;
        Frame frame;
        double rate = 0;
        QMetaObject::Connection gone;
    };
    void retime();
    std::map<const QObject *, Client> m_clients;
    std::vector<std::pair<const QObject *, Frame>> m_walk;
    std::map<const QObject *, std::pair<QPointer<QObject>, std::function<void()>>> m_after;
    QTimer m_timer;
    int m_frameInterval = 16;
    bool m_ticking = false;
    quint64 m_tickCount = 0;
    bool m_flushQueued = false;
};

} // namespace velta
