#include "platform/io_pool.h"

#include "qt_messages.h"
#include "wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velta;
using namespace std::chrono_literals;

namespace {

// FIFOs nobody writes: opening one for reading blocks until a writer comes.
class StuckReads {
public:
    explicit StuckReads(int count)
    {
        for (int i = 0; i < count; ++i) {
            const QByteArray path = QFile::encodeName(m_dir.filePath(QString::number(i)));
            EXPECT_EQ(::mkfifo(path.constData(), 0600), 0);
            m_paths.push_back(path);
        }
    }
    // A writer that comes and goes lets every blocked reader through.
    ~StuckReads() { release(); }

    void release()
    {
        for (const QByteArray &path : m_paths) {
            const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    }

    IoPool::Job job(int i, std::atomic<int> *ended) const
    {
        return [path = m_paths[size_t(i)], ended] {
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char byte;
                while (::read(fd, &byte, 1) > 0) {
                }
                ::close(fd);
            }
            ++*ended;
        };
    }

private:
    QTemporaryDir m_dir;
    std::vector<QByteArray> m_paths;
};

} // namespace

TEST(IoPool, StuckJobsStopCountingSoALaterJobStillRuns)
{
    IoPool pool({.limit = 2, .ceiling = 16, .stuckAfter = 200ms, .maxQueued = 64, .idleExit = 1000ms});
    StuckReads fifos(8);
    std::atomic<int> ended{0};
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(pool.start(fifos.job(i, &ended)));
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.start([&ran] { ran = true; }));
    EXPECT_TRUE(test::waitUntil([&] { return ran.load(); }, 10000));
    EXPECT_EQ(ended.load(), 0);
    // The stuck ones hold threads, within the ceiling.
    EXPECT_LE(pool.threadCount(), 16);
    EXPECT_FALSE(pool.waitForDone(50ms));
    fifos.release();
    EXPECT_TRUE(test::waitUntil([&] { return ended.load() == 8; }, 10000));
    // A job counts as ended a moment before its thread lets it go, and waiting never
    // waits for a stuck one: ask until the last has been let go.
    EXPECT_TRUE(test::waitUntil([&] { return pool.waitForDone(50ms); }, 10000));
    // Idle threads go.
    EXPECT_TRUE(test::waitUntil([&] { return pool.threadCount() == 0; }, 10000));
}

TEST(IoPool, TheQueueAndTheThreadsAreBounded)
{
    IoPool pool({.limit = 1, .ceiling = 2, .stuckAfter = 100ms, .maxQueued = 3, .idleExit = 1000ms});
    StuckReads fifos(2);
    std::atomic<int> ended{0};
    ASSERT_TRUE(pool.start(fifos.job(0, &ended)));
    ASSERT_TRUE(pool.start(fifos.job(1, &ended)));
    EXPECT_TRUE(test::waitUntil([&] { return pool.queuedCount() == 0; }, 5000));
    // Both threads are stuck: what comes next waits, and the queue refuses past its bound.
    std::atomic<int> later{0};
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(pool.start([&later] { ++later; }));
    test::ExpectedQtWarning refused(QStringLiteral("I/O pool full: a job was refused"));
    EXPECT_FALSE(pool.start([&later] { ++later; }));
    EXPECT_EQ(pool.threadCount(), 2);
    EXPECT_EQ(later.load(), 0);
    fifos.release();
    EXPECT_TRUE(test::waitUntil([&] { return later.load() == 3 && ended.load() == 2; }, 10000));
}

// A kind of job whose stuck jobs hold its share waits; jobs of other kinds go on.
TEST(IoPool, AKindWithItsStuckJobsWaitsWhileOthersGoOn)
{
    IoPool pool({.limit = 4, .ceiling = 16, .stuckAfter = 100ms, .maxQueued = 64, .idleExit = 1000ms, .stuckPerKind = 2});
    StuckReads fifos(2);
    std::atomic<int> ended{0};
    ASSERT_TRUE(pool.start(fifos.job(0, &ended), "cache"));
    ASSERT_TRUE(pool.start(fifos.job(1, &ended), "cache"));
    // Returns once both are stuck (they no longer count), telling they have not ended.
    EXPECT_FALSE(pool.waitForDone(5000ms));
    std::atomic<bool> sameKind{false};
    std::atomic<bool> otherKind{false};
    ASSERT_TRUE(pool.start([&sameKind] { sameKind = true; }, "cache"));
    ASSERT_TRUE(pool.start([&otherKind] { otherKind = true; }, "artwork"));
    ASSERT_TRUE(test::waitUntil([&] { return otherKind.load(); }));
    EXPECT_FALSE(sameKind.load());
    fifos.release();
    EXPECT_TRUE(test::waitUntil([&] { return sameKind.load() && ended.load() == 2; }, 10000));
}

TEST(IoPool, AnAnswerComesBackOnTheContextsThreadAndNotAfterItIsGone)
{
    QObject context;
    std::optional<Qt::HANDLE> answeredOn;
    ASSERT_TRUE(runOnIoPool(&context, [] { return 42; }, [&](int value) {
        EXPECT_EQ(value, 42);
        answeredOn = QThread::currentThreadId();
    }));
    ASSERT_TRUE(test::waitUntil([&] { return answeredOn.has_value(); }));
    EXPECT_EQ(*answeredOn, QThread::currentThreadId());

    bool late = false;
    auto gone = std::make_unique<QObject>();
    std::atomic<bool> release{false};
    ASSERT_TRUE(runOnIoPool(gone.get(), [&release] { while (!release) std::this_thread::sleep_for(1ms); return 1; },
                            [&late](int) { late = true; }));
    gone.reset();
    release = true;
    EXPECT_TRUE(IoPool::shared().waitForDone(5000ms));
    QCoreApplication::processEvents();
    EXPECT_FALSE(late);
}
