#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace velta {

// Where the main thread was when its event loop had not turned for the threshold.
struct StallReport {
    std::chrono::milliseconds waited{}; // how long a queued call had waited when noticed
    QStringList stack;                  // the main thread's frames, innermost first; empty if none came
    // How long the process's threads together waited for a CPU meanwhile (runnable, not
    // running); negative when the system does not tell. Near `waited` or above, the stall
    // is the machine's load more than the code's.
    std::chrono::milliseconds runQueueWait{-1};
    // The main thread's own share of the stall: time it ran and time it waited for a CPU
    // (negative when the system does not tell). Little running and a machine with more
    // runnable threads than CPUs is a stall the load made; much running is work of ours.
    std::chrono::milliseconds mainRan{-1};
    std::chrono::milliseconds mainQueued{-1};
    // The machine's run queue when the stall was noticed: threads runnable or running,
    // and the CPUs online (negative when the system does not tell).
    int runnable = -1;
    int cpus = -1;
    QString text() const;
};

// Development aid (built only with VELTA_STALL_WATCHDOG, which the dev preset sets): a
// thread of its own queues a call to the main thread every quarter threshold and, when one
// has waited for the threshold since it was queued and since the event loop last began a
// pass, interrupts the main thread with a real-time signal to capture its stack. Each stall is reported once: `onStall` runs on the watchdog's thread
// as soon as it is noticed (so a main thread that never comes back is still reported),
// `onStallEnd` on the main thread once the loop turns again, with the whole wait and the
// time the main thread ran in it (negative when the system does not tell): the work of its
// own, however long the machine's load made it wait for a CPU.
// One instance at a time; create and destroy it on the main thread, with the application
// object alive.
class StallWatchdog : public QObject {
public:
    using Clock = std::chrono::steady_clock;
    struct Handlers {
        std::function<void(const StallReport &)> onStall;
        std::function<void(std::chrono::milliseconds lasted, std::chrono::milliseconds mainRan)> onStallEnd;
    };

    explicit StallWatchdog(Handlers handlers, std::chrono::milliseconds threshold = std::chrono::milliseconds(100),
                           QObject *parent = nullptr);
    ~StallWatchdog() override;
    StallWatchdog(const StallWatchdog &) = delete;
    StallWatchdog &operator=(const StallWatchdog &) = delete;

    static StallWatchdog *instance();

    // Returns once a stall noticed so far has been handed to `onStall` (its stack is read
    // and named on the watchdog's thread, which the first time takes a while).
    void waitUntilTold();

private:
    enum class Phase { Calm, Capturing, Reported };

    void watch();
    void answer();
    void finish();
    StallReport capture(std::chrono::milliseconds waited);
    static std::int64_t now();
    static std::int64_t runQueueWait();
    // The main thread's time on a CPU and waiting for one, in nanoseconds ({-1, -1} unknown).
    std::pair<std::int64_t, std::int64_t> mainSchedule() const;
    static int runnableThreads();

    Handlers m_handlers;
    const std::chrono::milliseconds m_threshold;
    const unsigned long m_mainThread;
    const int m_mainTask; // the main thread's id in /proc

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_told;
    bool m_stop = false;
    // Guarded by m_mutex: the queued call in flight, and the stall being told (times on
    // Clock in nanoseconds; m_endedAt is 0 until the loop turns again).
    bool m_pending = false;
    std::int64_t m_sentAt = 0;
    std::int64_t m_sentRunQueueWait = -1;
    std::pair<std::int64_t, std::int64_t> m_sentMain{-1, -1};
    Phase m_phase = Phase::Calm;
    std::int64_t m_stallFrom = 0;
    std::int64_t m_endedAt = 0;
    std::int64_t m_endedMainRan = -1;

    // When the event loop last began a pass (the main thread writes, the watchdog reads).
    std::atomic<std::int64_t> m_turnedAt{0};

    std::thread m_thread;
};

} // namespace velta
