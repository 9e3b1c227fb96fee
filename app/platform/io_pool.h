#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

namespace velta {

// Velta's own pool for work that may block: reading files Velta did not write, D-Bus
// calls that may hang, decoding outside data, loading plugins. Qt's global pool is the
// raster engine's (it splits large fills across it and waits), so nothing that can get
// stuck runs there.
//
// At most `limit` jobs count as running. A job running longer than `stuckAfter` stops
// counting, so the next unrelated job starts at once on another thread; `ceiling` bounds
// the threads stuck jobs may hold, and a kind of job (the lyrics cache on a hung network
// home) may hold at most `stuckPerKind` of them: its later jobs wait, others go on. The
// queue holds at most `maxQueued` jobs: past that a job is refused (logged). Idle threads
// end after a while, so a resting Velta keeps none.
class IoPool {
public:
    using Job = std::function<void()>;

    struct Limits {
        int limit = 4;
        int ceiling = 32;
        std::chrono::milliseconds stuckAfter{1000};
        int maxQueued = 1024;
        std::chrono::milliseconds idleExit{10000};
        int stuckPerKind = 4;
    };

    explicit IoPool(Limits limits);
    IoPool() : IoPool(Limits{}) {}
    // Stuck jobs are left to end on their own; their threads keep what they need.
    ~IoPool();
    IoPool(const IoPool &) = delete;
    IoPool &operator=(const IoPool &) = delete;

    // The program's pool; never destroyed.
    static IoPool &shared();

    // Queues `job`; false (and nothing runs) when the queue is full or the pool stops.
    // Jobs of one `kind` (a string that lives as long as the program) share its limit of
    // stuck jobs; jobs without one only the pool's.
    bool start(Job job, const char *kind = nullptr);
    // Waits until no job runs or waits, at most `timeout`, not counting stuck jobs; true when all are done.
    bool waitForDone(std::chrono::milliseconds timeout);

    int threadCount() const;  // threads alive, stuck ones included
    int queuedCount() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Runs `work` on the shared pool and `then` with its value on `context`'s thread, unless
// `context` is gone by then.
template <typename Work, typename Then>
bool runOnIoPool(QObject *context, Work work, Then then, const char *kind = nullptr)
{
    return IoPool::shared().start([context = QPointer<QObject>(context), work = std::move(work),
                                   then = std::move(then)]() mutable {
        auto value = std::make_shared<decltype(work())>(work());
        if (!context)
            return;
        QMetaObject::invokeMethod(
            context.data(), [context, value, then = std::move(then)]() mutable {
                if (context)
                    then(std::move(*value));
            },
            Qt::QueuedConnection);
    }, kind);
}

} // namespace velta
