/*
 * Detects when the main thread's event loop stops turning, and reports the stack it was stuck in
 * and, later, how long it lasted. A separate thread runs watch(), which queues a call to answer()
 * on the main thread; if neither that call nor a turn of the dispatcher comes within the
 * threshold, capture() interrupts the main thread with a signal and reads its stack. The phase
 * goes from Calm to Capturing to Reported, and finish() brings it back to Calm, so a stall is
 * reported once and ended once. The mutex guards the phase and the times that both threads use.
 */
#include "stall_watchdog.h"

#include "log.h"
#include "platform.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <ctime>
#include <memory>
#include <type_traits>

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <semaphore.h>

#if defined(__SANITIZE_ADDRESS__)
#define VELTA_STALL_SYMBOLIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTA_STALL_SYMBOLIZER 1
#endif
#endif
#ifdef VELTA_STALL_SYMBOLIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace velta {

static_assert(std::is_same_v<pthread_t, unsigned long>, "the main thread is kept as a pthread_t");

namespace {

// Filled by the signal handler on the main thread, read by the watchdog after the
// semaphore: nothing in the handler allocates or locks.
constexpr int stallMaxFrames = 256;
void *stallFrames[stallMaxFrames];
std::atomic<int> stallFrameCount{0};
std::atomic<void *> stallInterruptedPc{nullptr};
sem_t stallCaptured;
// A signal handler receives no object, so what it fills has to be static; hence one watchdog at a
// time.
StallWatchdog *stallInstance = nullptr;
struct sigaction stallPreviousAction;

// SIGRTMIN is a run-time value in glibc, so the number is worked out on each call instead of being
// a constant.
int stallSignal()
{
    return SIGRTMIN + 5;
}

void stallCaptureHandler(int, siginfo_t *, void *context)
{
    // The signal can land between a failed system call and the code that reads its errno, so the
    // value is put back before returning.
    const int saved = errno;
    stallInterruptedPc.store(reinterpret_cast<void *>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]));
    stallFrameCount.store(backtrace(stallFrames, stallMaxFrames));
    // Posted last: the semaphore is what tells the watchdog that the frames, their count and the
    // interrupted address are all in place.
    sem_post(&stallCaptured);
    errno = saved;
}

// `pc` is a return address, which points past its call, unless it is where the signal
// came in; the instruction before a return address names the call's line.
QString stallSymbol(void *pc, bool returnAddress)
{
    void *const call = static_cast<char *>(pc) - (returnAddress ? 1 : 0);
#ifdef VELTA_STALL_SYMBOLIZER
    char text[1024];
    __sanitizer_symbolize_pc(call, "%p %F %L", text, sizeof text);
    return QString::fromLocal8Bit(text);
#else
    // backtrace_symbols() returns one allocated block that holds the strings too, so a single free
    // releases everything. It gives null when memory runs out, and then the bare address in
    // hexadecimal is used.
    std::unique_ptr<char *, decltype(&std::free)> symbols(backtrace_symbols(&call, 1), &std::free);
    return symbols ? QString::fromLocal8Bit(symbols.get()[0]) : QStringLiteral("%1").arg(quintptr(call), 0, 16);
#endif
}

} // namespace

QString StallReport::text() const
{
    QString out = QStringLiteral("the main thread's event loop has not turned for %1 ms").arg(waited.count());
    // A negative figure means it is not known, and its part of the sentence is left out.
    if (runQueueWait.count() >= 0)
        out += QStringLiteral(" (the process's threads waited %1 ms for a CPU meanwhile)").arg(runQueueWait.count());
    if (mainRan.count() >= 0)
        out += QStringLiteral(" (the main thread ran %1 ms and waited %2 ms for a CPU)")
                   .arg(mainRan.count())
                   .arg(mainQueued.count());
    if (runnable >= 0 && cpus > 0)
        out += QStringLiteral(" (the machine had %1 threads runnable for %2 CPUs)").arg(runnable).arg(cpus);
    if (stack.isEmpty())
        return out + QStringLiteral("; its stack did not come");
    out += QStringLiteral("; the main thread is at:");
    for (qsizetype i = 0; i < stack.size(); ++i)
        out += QStringLiteral("\n    #%1 %2").arg(i).arg(stack[i]);
    return out;
}

// Has to run on the main thread: the thread that constructs this object is the one that gets the
// signal, whose schedstat is read and on which the queued calls run.
StallWatchdog::StallWatchdog(Handlers handlers, std::chrono::milliseconds threshold, QObject *parent)
    : QObject(parent)
    , m_handlers(std::move(handlers))
    , m_threshold(threshold)
    , m_mainThread(pthread_self())
    , m_mainTask(int(::syscall(SYS_gettid)))
{
    Q_ASSERT(stallInstance == nullptr);
    stallInstance = this;
    // The first backtrace() loads the unwinder, which is not safe inside a handler.
    void *warmUp[2];
    backtrace(warmUp, 2);
    sem_init(&stallCaptured, 0, 0);
    struct sigaction action {};
    action.sa_sigaction = stallCaptureHandler;
    // SA_RESTART lets many system calls the signal interrupts carry on by themselves; some, such
    // as poll(), return EINTR all the same.
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(stallSignal(), &action, &stallPreviousAction);
    // Time before a pass of the loop began is no stall of the loop: the queued call may have
    // waited for code that ran outside it (a test's own steps between its waits).
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance()) {
        const auto turned = [this] { m_turnedAt.store(now()); };
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, turned);
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, turned);
    }
    // Started last, since watch() needs the semaphore and the handler in place: a real-time signal
    // without a handler ends the process.
    m_thread = std::thread([this] { watch(); });
}

StallWatchdog::~StallWatchdog()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // The thread is joined before the old signal action comes back and the semaphore goes, because
    // a capture under way still uses both. The mutex is free by now, so watch() can take it again
    // and see m_stop.
    m_thread.join();
    sigaction(stallSignal(), &stallPreviousAction, nullptr);
    sem_destroy(&stallCaptured);
    stallInstance = nullptr;
}

StallWatchdog *StallWatchdog::instance()
{
    return stallInstance;
}

// Waits out only a capture in progress, until its report has been handed over; in any other phase
// it returns at once, also when there was no stall.
void StallWatchdog::waitUntilTold()
{
    std::unique_lock lock(m_mutex);
    m_told.wait(lock, [this] { return m_phase != Phase::Capturing; });
}

std::int64_t StallWatchdog::now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The sum of the time every thread of the process has spent runnable but not running, in
// nanoseconds (the second field of each thread's schedstat), or -1 where the kernel keeps
// no such account.
std::int64_t StallWatchdog::runQueueWait()
{
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return -1;
    std::int64_t total = 0;
    bool any = false;
    while (const dirent *entry = readdir(tasks)) {
        // Passes over "." and ".."; the threads' folders are named by number.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/self/task/%.255s/schedstat", entry->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue; // a thread that ended meanwhile
        char text[128];
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        text[n] = '\0';
        unsigned long long running = 0;
        unsigned long long waiting = 0;
        if (std::sscanf(text, "%llu %llu", &running, &waiting) == 2) {
            total += static_cast<std::int64_t>(waiting);
            any = true;
        }
    }
    closedir(tasks);
    return any ? total : -1;
}

std::pair<std::int64_t, std::int64_t> StallWatchdog::mainSchedule() const
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", m_mainTask);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {-1, -1};
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return {-1, -1};
    text[n] = '\0';
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2)
        return {-1, -1};
    return {static_cast<std::int64_t>(running), static_cast<std::int64_t>(waiting)};
}

// The machine's threads running or runnable now ("procs_running" in /proc/stat, which
// counts this one reading it), or -1.
int StallWatchdog::runnableThreads()
{
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The line comes after one per CPU: a large machine's file is long.
    static char text[1 << 16];
    ssize_t size = 0;
    ssize_t n = 0;
    // A read may return less than was asked for, so it repeats until the end of the file or a full
    // buffer, with one byte kept for the terminator. The buffer is static and shared by all calls,
    // which therefore must not overlap; watch() makes them one after another.
    while (size < ssize_t(sizeof text - 1) && (n = ::read(fd, text + size, sizeof text - 1 - size)) > 0)
        size += n;
    ::close(fd);
    text[size] = '\0';
    // The leading newline ties the match to the start of a line.
    const char *line = std::strstr(text, "\nprocs_running ");
    int running = -1;
    if (!line || std::sscanf(line, "\nprocs_running %d", &running) != 1)
        return -1;
    return running;
}

void StallWatchdog::watch()
{
    const std::int64_t threshold = std::chrono::nanoseconds(m_threshold).count();
    std::unique_lock lock(m_mutex);
    // Wakes four times per threshold and leaves the loop only once m_stop is set. With 100 ms it
    // looks every 25 ms, so a stall is usually noticed 100 to 125 ms after it began. The mutex is
    // free during the wait.
    while (!m_wake.wait_for(lock, m_threshold / 4, [this] { return m_stop; })) {
        const std::int64_t t = now();
        // One call is outstanding at a time. The scheduling figures are noted as it is sent, to be
        // subtracted from later ones.
        if (!m_pending) {
            m_pending = true;
            m_sentAt = t;
            m_sentRunQueueWait = runQueueWait();
            m_sentMain = mainSchedule();
            QMetaObject::invokeMethod(this, [this] { answer(); }, Qt::QueuedConnection);
            continue;
        }
        // This stall is already reported; nothing more is captured until finish() sets the phase
        // back to Calm.
        if (m_phase != Phase::Calm)
            continue;
        // Counts from the later of the sending and the last turn. With a call sent at 0 ms and a
        // turn at 60 ms, the check at 125 ms sees 65 ms and goes on; the one at 175 ms sees 115 ms
        // and captures.
        const std::int64_t from = std::max(m_sentAt, m_turnedAt.load());
        if (t - from < threshold)
            continue;
        m_phase = Phase::Capturing;
        m_stallFrom = from;
        const std::int64_t waitedBefore = m_sentRunQueueWait;
        const auto mainBefore = m_sentMain;
        // Reading /proc, capturing and the handler are slow, so they run unlocked; otherwise a
        // loop that turns meanwhile would be held up in answer().
        lock.unlock();
        const std::int64_t waitedNow = runQueueWait();
        const auto mainNow = mainSchedule();
        const int runnable = runnableThreads();
        StallReport report = capture(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(t - from)));
        // The sum covers the threads alive at each reading, so it can shrink when one ends; the
        // difference is then left out.
        if (waitedBefore >= 0 && waitedNow >= waitedBefore)
            report.runQueueWait = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::nanoseconds(waitedNow - waitedBefore));
        if (mainBefore.first >= 0 && mainNow.first >= mainBefore.first && mainNow.second >= mainBefore.second) {
            report.mainRan = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::nanoseconds(mainNow.first - mainBefore.first));
            report.mainQueued = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::nanoseconds(mainNow.second - mainBefore.second));
        }
        if (runnable >= 0) {
            // Less the watchdog itself, which is reading.
            report.runnable = std::max(0, runnable - 1);
            report.cpus = int(::sysconf(_SC_NPROCESSORS_ONLN));
        }
        // Called on the watchdog's thread, perhaps with the main thread still stuck, so the
        // handler must not wait for that thread. onStallEnd is called on the main thread.
        if (m_handlers.onStall)
            m_handlers.onStall(report);
        lock.lock();
        m_phase = Phase::Reported;
        m_told.notify_all();
        // The loop turned while the stack was being read: its end is told on the main thread.
        if (m_endedAt != 0)
            QMetaObject::invokeMethod(this, [this] { finish(); }, Qt::QueuedConnection);
    }
}

StallReport StallWatchdog::capture(std::chrono::milliseconds waited)
{
    StallReport report;
    report.waited = waited;
    // Drops a post left by an earlier capture whose signal was handled only after its wait had run
    // out; it would otherwise pass for this one's answer.
    while (sem_trywait(&stallCaptured) == 0) {
    }
    if (pthread_kill(m_mainThread, stallSignal()) != 0)
        return report;
    timespec deadline{};
    // An absolute deadline one second ahead, so a wait repeated after EINTR does not get longer.
    // If it passes, the report goes out without a stack.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    int waitedFor = 0;
    while ((waitedFor = sem_clockwait(&stallCaptured, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
    }
    if (waitedFor != 0)
        return report;
    // The frames above the interrupted one are the handler's and the signal return's.
    const int count = stallFrameCount.load();
    const void *const interrupted = stallInterruptedPc.load();
    int first = 0;
    // With the handler at 0, the signal return at 1 and the interrupted address at 2, the stack
    // starts at 2. If the address is not found, all frames are kept.
    while (first < count && stallFrames[first] != interrupted)
        ++first;
    if (first == count)
        first = 0;
    for (int i = first; i < count; ++i)
        report.stack.append(stallSymbol(stallFrames[i], stallFrames[i] != interrupted));
    return report;
}

// Runs on the main thread, which proves that its loop turns again. In the Calm phase it only
// clears the way for the next call.
void StallWatchdog::answer()
{
    std::unique_lock lock(m_mutex);
    m_pending = false;
    if (m_phase == Phase::Calm)
        return;
    // The first answer after the stall fixes its end; a later one, arriving before the end is
    // told, must not move it.
    if (m_endedAt == 0) {
        m_endedAt = now();
        const auto mainNow = mainSchedule();
        m_endedMainRan = m_sentMain.first >= 0 && mainNow.first >= m_sentMain.first ? mainNow.first - m_sentMain.first : -1;
    }
    // finish() takes the same mutex itself.
    lock.unlock();
    finish();
}

// Reached from answer() and from the call watch() queues when the loop turned during a capture.
// Whichever comes first with the report out and the end known tells it; the other finds the state
// reset and returns. While still Capturing it does nothing, so the end never comes before its
// report.
void StallWatchdog::finish()
{
    std::unique_lock lock(m_mutex);
    if (m_phase != Phase::Reported || m_endedAt == 0)
        return;
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(m_endedAt - m_stallFrom));
    const auto mainRan = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(m_endedMainRan));
    m_phase = Phase::Calm;
    m_endedAt = 0;
    m_endedMainRan = -1;
    lock.unlock();
    if (m_handlers.onStallEnd)
        m_handlers.onStallEnd(lasted, mainRan.count() >= 0 ? mainRan : std::chrono::milliseconds(-1));
}

namespace {
// The application object is the parent and may delete the watchdog first; the QPointer then reads
// null, and deleting null in stopWatchingForStalls() does nothing.
QPointer<StallWatchdog> appWatchdog;
} // namespace

void Platform::watchForStalls()
{
    StallWatchdog::Handlers handlers;
    handlers.onStall = [](const StallReport &report) { qCWarning(lcStall).noquote() << report.text(); };
    handlers.onStallEnd = [](std::chrono::milliseconds lasted, std::chrono::milliseconds mainRan) {
        QString text = QStringLiteral("the main thread's event loop turned again after %1 ms").arg(lasted.count());
        if (mainRan.count() >= 0)
            text += QStringLiteral(" (the main thread ran %1 ms of it)").arg(mainRan.count());
        qCWarning(lcStall).noquote() << text;
    };
    appWatchdog = new StallWatchdog(std::move(handlers), std::chrono::milliseconds(100), QCoreApplication::instance());
}

void Platform::stopWatchingForStalls()
{
    delete appWatchdog.data();
}

} // namespace velta
