/*
 * Checks how unfinished downloads are found in a folder and followed until they end. The first
 * tests call DownloadsMonitor::scan on a temporary folder filled by hand and compare the whole
 * list. The later ones run a live monitor: they change files, wait for active() to catch up, then
 * check the callbacks and whether it is watching or polling. The monitor reports some time after a
 * file changes, so a step must be seen before the next one is made, or the two could merge into
 * one. Checks that nothing happened wait a short while first.
 */
#include "downloads/downloads_monitor.h"

#include "temp_home.h"
#include "wait.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

using namespace velta;

namespace {

// Each test gets its own temporary folder, which is removed with the fixture.
class DownloadsTest : public ::testing::Test {
protected:
    DownloadsTest()
    {
        // An ASSERT cannot be used in a constructor, because it returns from the function.
        EXPECT_TRUE(dir.isValid());
        folder = dir.path();
    }

    QString path(const QString &name) const { return folder + u'/' + name; }

    // The size is the total wanted, not the amount to add: with 10 bytes already there, asking for
    // 5000 appends 4990. A size below the present one leaves the file as it is.
    void write(const QString &name, qint64 size)
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
        file.write(QByteArray(size - file.size(), 'x'));
    }

    // A browser package whose Info.plist holds `plist` (dict body, XML).
    void package(const QString &name, const QByteArray &dictBody)
    {
        ASSERT_TRUE(QDir().mkpath(path(name)));
        QFile file(path(name) + QStringLiteral("/Info.plist"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dictBody + "</dict></plist>\n");
    }

    // An empty argument leaves its key out altogether, which is how a package without a known
    // total is made.
    static QByteArray progress(const QByteArray &received, const QByteArray &total)
    {
        QByteArray body;
        if (!received.isEmpty())
            body += "<key>DownloadEntryProgressBytesSoFar</key>" + received;
        if (!total.isEmpty())
            body += "<key>DownloadEntryProgressTotalToLoad</key>" + total;
        return body;
    }

    QTemporaryDir dir;
    QString folder;
};

TEST_F(DownloadsTest, ScanFindsThePartialFilesInNameOrder)
{
    package(QStringLiteral("report.pdf.download"), progress("<integer>2500</integer>", "<integer>10000</integer>"));
    package(QStringLiteral("nototal.zip.download"), progress("<integer>700</integer>", ""));
    package(QStringLiteral("zero.zip.download"), progress("<integer>700</integer>", "<integer>0</integer>"));
    package(QStringLiteral("over.iso.download"), progress("<real>20000</real>", "<integer>10000</integer>"));
    // A package with nothing to read is still listed, with no fraction and 0 bytes.
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("broken.bin.download")))); // no property list
    write(QStringLiteral("movie.mkv.crdownload"), 1234);
    write(QStringLiteral("setup.dmg.part"), 99);
    write(QStringLiteral("b.zip.part"), 1);
    write(QStringLiteral("a.zip.part"), 2);
    write(QStringLiteral(".hidden.part"), 3);
    write(QStringLiteral("notes.txt"), 5);
    // The suffix is matched by case, so this one is not listed; neither is the bare ".part" below,
    // which has no name left before the suffix.
    write(QStringLiteral("photo.DOWNLOAD"), 5);
    write(QStringLiteral(".part"), 5);

    // 2500 of 10000 gives 0.25. A missing or zero total gives no fraction but keeps the bytes.
    // 20000 of 10000 is held at 1.0 while the byte count stays 20000. For plain partial files the
    // bytes are the file size.
    const QList<ActiveDownload> expected{
        {path(QStringLiteral(".hidden.part")), QStringLiteral(".hidden"), std::nullopt, 3},
        {path(QStringLiteral("a.zip.part")), QStringLiteral("a.zip"), std::nullopt, 2},
        {path(QStringLiteral("b.zip.part")), QStringLiteral("b.zip"), std::nullopt, 1},
        {path(QStringLiteral("broken.bin.download")), QStringLiteral("broken.bin"), std::nullopt, 0},
        {path(QStringLiteral("movie.mkv.crdownload")), QStringLiteral("movie.mkv"), std::nullopt, 1234},
        {path(QStringLiteral("nototal.zip.download")), QStringLiteral("nototal.zip"), std::nullopt, 700},
        {path(QStringLiteral("over.iso.download")), QStringLiteral("over.iso"), 1.0, 20000},
        {path(QStringLiteral("report.pdf.download")), QStringLiteral("report.pdf"), 0.25, 2500},
        {path(QStringLiteral("setup.dmg.part")), QStringLiteral("setup.dmg"), std::nullopt, 99},
        {path(QStringLiteral("zero.zip.download")), QStringLiteral("zero.zip"), std::nullopt, 700},
    };
    EXPECT_EQ(DownloadsMonitor::scan(folder), expected);
    EXPECT_TRUE(DownloadsMonitor::scan(folder + QStringLiteral("/no-existe")).isEmpty());
}

// Whatever else stands in the folder is never opened as a property list: a FIFO would
// block the read for good, a device would never end.
TEST_F(DownloadsTest, SpecialFilesInAPackageAreNotRead)
{
    const QString fifo = path(QStringLiteral("paquete.zip.download"));
    ASSERT_TRUE(QDir().mkpath(fifo));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo + QStringLiteral("/Info.plist")).constData(), 0600), 0);
    const QString socketPackage = path(QStringLiteral("socket.zip.download"));
    ASSERT_TRUE(QDir().mkpath(socketPackage));
    // The server has to live until the scan is over, since closing it removes the socket file from
    // the package.
    QLocalServer socket;
    ASSERT_TRUE(socket.listen(socketPackage + QStringLiteral("/Info.plist")));
    const QString device = path(QStringLiteral("cero.iso.download"));
    ASSERT_TRUE(QDir().mkpath(device));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), device + QStringLiteral("/Info.plist")));
    // A plist that is too large is not read either.
    package(QStringLiteral("grande.bin.download"),
            progress("<integer>1</integer>", "<integer>2</integer>") + QByteArray(2 * 1024 * 1024, ' '));

    // On a thread left behind if it hangs, so a hang fails the test instead of the run.
    auto promise = std::make_shared<std::promise<QList<ActiveDownload>>>();
    // The future is taken before the thread starts. It comes from a promise and not from
    // std::async, so destroying it after a timeout does not wait for the hung thread.
    std::future<QList<ActiveDownload>> scanned = promise->get_future();
    // The thread may outlive the test, so it holds its own share of the promise and its own copy
    // of the folder name.
    std::thread([promise, where = folder] { promise->set_value(DownloadsMonitor::scan(where)); }).detach();
    ASSERT_EQ(scanned.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the scan hangs";
    // The large list would give 0.5 and 1 byte if it were read, so no fraction and 0 bytes show
    // that it was passed over.
    const QList<ActiveDownload> expected{
        {device, QStringLiteral("cero.iso"), std::nullopt, 0},
        {path(QStringLiteral("grande.bin.download")), QStringLiteral("grande.bin"), std::nullopt, 0},
        {fifo, QStringLiteral("paquete.zip"), std::nullopt, 0},
        {socketPackage, QStringLiteral("socket.zip"), std::nullopt, 0},
    };
    EXPECT_EQ(scanned.get(), expected);
}

// Adds a monitor on the temporary folder and records what it reports. The base class is built
// first, so the folder name is ready when the monitor takes it.
class MonitorTest : public DownloadsTest {
protected:
    MonitorTest()
        : monitor(folder)
    {
        monitor.onLiveChange = [this] { ++liveChanges; };
        monitor.onFinish = [this](const QString &name) { finished.append(name); };
    }

    DownloadsMonitor monitor;
    int liveChanges = 0;
    QStringList finished;
};

TEST_F(MonitorTest, FollowsADownloadFromStartToFinish)
{
    monitor.start();
    EXPECT_TRUE(monitor.isWatching());
    // Polling is tied to having active downloads: it is off in an empty folder, on once a partial
    // file appears, and off again when the last one goes.
    EXPECT_FALSE(monitor.isPolling());

    write(QStringLiteral("x.part"), 10);
    ASSERT_TRUE(test::waitUntil([&] { return monitor.active().size() == 1; }));
    EXPECT_EQ(liveChanges, 1);
    EXPECT_TRUE(monitor.isPolling());

    // Growth changes no entry of the folder; the poll sees it.
    write(QStringLiteral("x.part"), 5000);
    // value(0) gives a default entry when the list is empty, so the condition can be tested at any
    // moment. The limit is given here to leave time for the poll.
    ASSERT_TRUE(test::waitUntil([&] { return monitor.active().value(0).bytes == 5000; }, 3000));

    // The partial name goes and the final name appears in one step, which is what counts as
    // finished.
    ASSERT_TRUE(QFile::rename(path(QStringLiteral("x.part")), path(QStringLiteral("x"))));
    ASSERT_TRUE(test::waitUntil([&] { return monitor.active().isEmpty(); }));
    EXPECT_EQ(finished, QStringList{QStringLiteral("x")});
    // One change for the start and one for the end: the growth from 10 to 5000 bytes was not
    // reported as a live change.
    EXPECT_EQ(liveChanges, 2);
    EXPECT_FALSE(monitor.isPolling());
}

// A partial file that disappears is not enough to report a finish. An item that already had the
// final name must not be mistaken for the result either.
TEST_F(MonitorTest, ADeletedOrCancelledDownloadIsNotFinished)
{
    write(QStringLiteral("gone.zip.part"), 10);
    write(QStringLiteral("old.pdf"), 10); // there before the new download of the same name
    write(QStringLiteral("old.pdf.crdownload"), 10);
    monitor.start();
    ASSERT_TRUE(test::waitUntil([&] { return monitor.active().size() == 2; }));
    QFile::remove(path(QStringLiteral("gone.zip.part")));
    QFile::remove(path(QStringLiteral("old.pdf.crdownload")));
    ASSERT_TRUE(test::waitUntil([&] { return monitor.active().isEmpty(); }));
    // Leaves time for a finish reported late, after the list has already become empty.
    QTest::qWait(50);
    EXPECT_TRUE(finished.isEmpty());

    // The same name finished for real replaces the old item.
    write(QStringLiteral("old.pdf.crdownload"), 20);
    ASSERT_TRUE(test::waitUntil([&] { return monitor.active().size() == 1; }));
    // QFile::rename does not replace an existing file, so the old item has to go first.
    QFile::remove(path(QStringLiteral("old.pdf")));
    ASSERT_TRUE(QFile::rename(path(QStringLiteral("old.pdf.crdownload")), path(QStringLiteral("old.pdf"))));
    // Waits for the report itself and not for the empty list, as the report is what is checked
    // next.
    ASSERT_TRUE(test::waitUntil([&] { return !finished.isEmpty(); }));
    EXPECT_EQ(finished, QStringList{QStringLiteral("old.pdf")});
}

TEST_F(MonitorTest, StartTwiceWatchesOnceAndStopReportsWithoutFinishing)
{
    write(QStringLiteral("a.part"), 1);
    // Counts the signal separately from the callback, so both ways of hearing about a change are
    // checked.
    QSignalSpy changes(&monitor, &DownloadsMonitor::activeChanged);
    monitor.start();
    monitor.start();
    ASSERT_TRUE(test::waitUntil([&] { return changes.count() == 1; }));
    // Gives a second watch, if the repeated start had made one, the time to report again.
    QTest::qWait(50);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(liveChanges, 1);

    // The results are checked with no wait in between, so stop must clear the list, end the watch
    // and the poll, and report before it returns.
    monitor.stop();
    EXPECT_TRUE(monitor.active().isEmpty());
    EXPECT_FALSE(monitor.isWatching());
    EXPECT_FALSE(monitor.isPolling());
    EXPECT_EQ(liveChanges, 2);
    monitor.stop(); // nothing running: still reported
    EXPECT_EQ(liveChanges, 3);

    // A stopped monitor follows nothing.
    QFile::rename(path(QStringLiteral("a.part")), path(QStringLiteral("a")));
    // The rename above would count as a finish and this file as a new download if the monitor
    // still followed the folder.
    write(QStringLiteral("b.part"), 1);
    QTest::qWait(100);
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_TRUE(monitor.active().isEmpty());
}

// The folder made only after the start, deleted and made again, or replaced by a link to
// another folder: downloads in it are still followed.
TEST_F(MonitorTest, TheFolderIsFollowedWhenItComesGoesAndComesBack)
{
    const QString downloads = folder + QStringLiteral("/Descargas");
    // This test needs a folder that can be missing, so it runs its own monitor on a subfolder and
    // leaves the one of the fixture unstarted.
    DownloadsMonitor later(downloads);
    later.start();
    // Starting counts as watching even though the folder does not exist yet.
    EXPECT_TRUE(later.isWatching());
    auto writeIn = [](const QString &where, const QString &name) {
        QFile file(where + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    };
    ASSERT_TRUE(QDir().mkpath(downloads));
    writeIn(downloads, QStringLiteral("a.part"));
    ASSERT_TRUE(test::waitUntil([&] { return later.active().size() == 1; }));

    ASSERT_TRUE(QDir(downloads).removeRecursively());
    // The empty list has to be seen before the folder is made again; otherwise the removal and the
    // return could pass as a single change.
    ASSERT_TRUE(test::waitUntil([&] { return later.active().isEmpty(); }));
    ASSERT_TRUE(QDir().mkpath(downloads));
    writeIn(downloads, QStringLiteral("b.part"));
    // Checks the name as well as waiting for an entry, so a leftover "a" would not pass for the
    // new download.
    ASSERT_TRUE(test::waitUntil([&] { return later.active().value(0).name == QStringLiteral("b"); }));

    const QString elsewhere = folder + QStringLiteral("/otro");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QDir(downloads).removeRecursively());
    // The first argument is the target and the second the link, so the watched path now leads to
    // the other folder.
    ASSERT_TRUE(QFile::link(elsewhere, downloads));
    // Written by its real path, not through the link: the monitor has to notice changes made in
    // the target itself.
    writeIn(elsewhere, QStringLiteral("c.part"));
    ASSERT_TRUE(test::waitUntil([&] { return later.active().value(0).name == QStringLiteral("c"); }));
    EXPECT_TRUE(finished.isEmpty());
}

// Thousands of partial files removed with their folder, then the folder made again.
TEST_F(MonitorTest, AFolderOfThousandsRemovedAndMadeAgainIsFollowed)
{
    // Opening for writing creates an empty file, and the temporary QFile closes it at once, so the
    // loop does not pile up open files.
    for (int i = 0; i < 20000; ++i)
        QFile(path(QStringLiteral("d%1.bin.part").arg(i))).open(QIODevice::WriteOnly);
    monitor.start();
    // The long limits allow for 20000 entries being listed and removed; the wait ends as soon as
    // the condition holds.
    ASSERT_TRUE(test::waitUntil([&] { return monitor.active().size() == 20000; }, 30000));
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(test::waitUntil([&] { return monitor.active().isEmpty(); }, 30000));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Goes into the folder that was made again under the same path, so it is seen only if the
    // monitor has picked up the new folder.
    write(QStringLiteral("nueva.zip.part"), 10);
    EXPECT_TRUE(test::waitUntil([&] { return monitor.active().size() == 1; }, 30000));
}

} // namespace
