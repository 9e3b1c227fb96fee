#include "platform/io_pool.h"

#include "platform/log.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace velta {

struct IoPool::State {
    using Clock = std::chrono::steady_clock;

    explicit State(Limits l) : limits(l) {}

    const Limits limits;
    mutable std::mutex mutex;
    std::condition_variable wake; // a job queued, a job done, the pool stopping
    std::condition_variable done; // a job done (for waitForDone)
    struct Queued {
        Job job;
        const char *kind;
    };
    struct Running {
        Clock::time_point start;
        const char *kind;
    };
    std::deque<Queued> queue;
    std::list<Running> running;
    int threads = 0;
    int waiting = 0; // threads alive without a job
    bool stopping = false;
    bool warnedFull = false;

    // Running jobs younger than stuckAfter; the earliest moment one of them turns stuck.
    int counted(Clock::time_point now, Clock::time_point *nextStuck) const
    {
        int n = 0;
        for (const Running &job : running) {
            if (now - job.start < limits.stuckAfter) {
                ++n;
                *nextStuck = std::min(*nextStuck, job.start + limits.stuckAfter);
            }
        }
        return n;
    }

    // The first queued job whose kind has not used up its stuck jobs; none when all wait.
    std::deque<Queued>::iterator next(Clock::time_point now)
    {
        return std::find_if(queue.begin(), queue.end(), [&](const Queued &queued) {
            if (!queued.kind)
                return true;
            const auto stuck = std::count_if(running.begin(), running.end(), [&](const Running &job) {
                return job.kind && std::strcmp(job.kind, queued.kind) == 0 && now - job.start >= limits.stuckAfter;
            });
            return stuck < limits.stuckPerKind;
        });
    }

    static void work(const std::shared_ptr<State> &self)
    {
        std::unique_lock lock(self->mutex);
        for (;;) {
            if (self->stopping && self->queue.empty())
                break;
            const Clock::time_point now = Clock::now();
            Clock::time_point nextStuck = Clock::time_point::max();
            if (self->queue.empty()) {
                if (self->wake.wait_for(lock, self->limits.idleExit) == std::cv_status::timeout && self->queue.empty())
                    break;
                continue;
            }
            if (self->counted(now, &nextStuck) >= self->limits.limit) {
                // Full of fresh jobs: wait for one to end or to turn stuck.
                self->wake.wait_until(lock, nextStuck);
                continue;
            }
            const auto pick = self->next(now);
            if (pick == self->queue.end()) {
                // Only jobs of kinds whose stuck jobs hold their share: wait for one to end.
                self->wake.wait_until(lock, std::min(nextStuck, now + self->limits.idleExit));
                continue;
            }
            Job job = std::move(pick->job);
            const char *kind = pick->kind;
            self->queue.erase(pick);
            --self->waiting;
            const auto mine = self->running.insert(self->running.end(), Running{now, kind});
            // Another job may be waiting and this thread is no longer free for it.
            self->spawnIfNeeded(self);
            lock.unlock();
            try {
                job();
            } catch (const std::exception &e) {
                qCWarning(lcApp).noquote() << QStringLiteral("I/O pool job failed: %1").arg(QString::fromUtf8(e.what()));
            } catch (...) {
                qCWarning(lcApp) << "I/O pool job failed";
            }
            job = nullptr; // what it captured goes before the pool is told
            lock.lock();
            self->running.erase(mine);
            ++self->waiting;
            self->wake.notify_all();
            self->done.notify_all();
        }
        --self->waiting;
        --self->threads;
        self->done.notify_all();
    }

    // With the lock held: a thread for queued work when none is free to take it.
    void spawnIfNeeded(const std::shared_ptr<State> &self)
    {
        if (queue.empty() || waiting > 0 || threads >= limits.ceiling)
            return;
        ++threads;
        ++waiting;
        std::thread([self] {
            pthread_setname_np(pthread_self(), "velta-io");
            work(self);
        }).detach();
    }
};

IoPool::IoPool(Limits limits)
    : m_state(std::make_shared<State>(limits))
{
}

IoPool::~IoPool()
{
    std::lock_guard lock(m_state->mutex);
    m_state->stopping = true;
    m_state->queue.clear();
    m_state->wake.notify_all();
}

IoPool &IoPool::shared()
{
    static IoPool *const pool = new IoPool;
    return *pool;
}

bool IoPool::start(Job job, const char *kind)
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopping)
        return false;
    if (int(m_state->queue.size()) >= m_state->limits.maxQueued) {
        if (!m_state->warnedFull)
            qCWarning(lcApp) << "I/O pool full: a job was refused";
        m_state->warnedFull = true;
        return false;
    }
    m_state->warnedFull = false;
    m_state->queue.push_back({std::move(job), kind});
    m_state->spawnIfNeeded(m_state);
    m_state->wake.notify_all();
    return true;
}

bool IoPool::waitForDone(std::chrono::milliseconds timeout)
{
    const auto deadline = State::Clock::now() + timeout;
    std::unique_lock lock(m_state->mutex);
    for (;;) {
        const auto now = State::Clock::now();
        State::Clock::time_point nextStuck = State::Clock::time_point::max();
        if (m_state->queue.empty() && m_state->counted(now, &nextStuck) == 0)
            return m_state->running.empty();
        if (now >= deadline)
            return false;
        m_state->done.wait_until(lock, std::min(deadline, nextStuck));
    }
}

int IoPool::threadCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->threads;
}

int IoPool::queuedCount() const
{
    std::lock_guard lock(m_state->mutex);
    return int(m_state->queue.size());
}

} // namespace velta
