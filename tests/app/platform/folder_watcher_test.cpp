/*
 * Makes real changes in scratch folders and waits until FolderWatcher reports them. The two case
 * tables pair an optional preparation with a change, and their loops run in a fixed order:
 * prepare, start the watch, attach a signal spy, make the change. Preparation comes before the
 * watch and the spy, so its own writes are not what the spy counts. The first table asks for a
 * signal after the change; the second asks for the folder to be watched again and then for a
 * signal from a fresh write. The blocks after the second table cover a removed folder kept alive
 * by an open descriptor and a watch that does not follow its folder.
 */
#include "platform/folder_watcher.h"

#include "wait.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

using namespace velta;

namespace {

// Appending creates a missing file and keeps the bytes of an existing one, so one helper serves
// both cases: "x" followed by "más" leaves "xmás". The file is flushed and closed on return. A
// failed ASSERT leaves just this helper, and the caller goes on.
void writeWatchedFile(const QString &path, const QByteArray &bytes = "x")
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
    file.write(bytes);
}

// A folder to watch and one beside it, in a scratch folder of their own.
struct WatchedPlace {
    // `name` may hold a parent: "arriba/vigilada" makes both levels, with "fuera" beside "arriba".
    // The checks are EXPECT because ASSERT returns a value-less statement, which a constructor
    // does not allow.
    explicit WatchedPlace(const char *name)
        : folder(dir.filePath(QString::fromUtf8(name)))
        , outside(dir.filePath(QStringLiteral("fuera")))
    {
        EXPECT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(QDir().mkpath(outside));
    }
    // Must stay the first member: the initializers of the two paths call it. Its destructor
    // removes the whole tree.
    QTemporaryDir dir;
    QString folder;
    QString outside;
};

struct WatcherCase {
    const char *name;
    // May be empty; calling an empty std::function throws, so the loops test it first.
    std::function<void(const QString &folder, const QString &outside)> before;
    // Called without a test, so a case must set it.
    std::function<void(const QString &folder, const QString &outside)> change;
};

// Every kind of change to the folder's entries, and its own removal.
TEST(FolderWatcher, TellsEveryChangeOfItsEntries)
{
    const WatcherCase cases[] = {
        {"create", {}, [](const QString &f, const QString &) { writeWatchedFile(f + QStringLiteral("/nuevo")); }},
        {"modify", [](const QString &f, const QString &) { writeWatchedFile(f + QStringLiteral("/a")); },
         [](const QString &f, const QString &) { writeWatchedFile(f + QStringLiteral("/a"), "más"); }},
        {"delete", [](const QString &f, const QString &) { writeWatchedFile(f + QStringLiteral("/a")); },
         [](const QString &f, const QString &) { ASSERT_TRUE(QFile::remove(f + QStringLiteral("/a"))); }},
        {"move in", [](const QString &, const QString &o) { writeWatchedFile(o + QStringLiteral("/b")); },
         [](const QString &f, const QString &o) {
             // Both folders share one scratch folder, so this can be a plain rename rather than a
             // copy and a delete.
             ASSERT_TRUE(QFile::rename(o + QStringLiteral("/b"), f + QStringLiteral("/b")));
         }},
        {"move out", [](const QString &f, const QString &) { writeWatchedFile(f + QStringLiteral("/c")); },
         [](const QString &f, const QString &o) {
             ASSERT_TRUE(QFile::rename(f + QStringLiteral("/c"), o + QStringLiteral("/c")));
         }},
        {"folder removed", {}, [](const QString &f, const QString &) { ASSERT_TRUE(QDir(f).removeRecursively()); }},
        {"folder moved away", {},
         [](const QString &f, const QString &o) { ASSERT_TRUE(QDir().rename(f, o + QStringLiteral("/lejos"))); }},
    };
    for (const WatcherCase &c : cases) {
        SCOPED_TRACE(c.name);
        WatchedPlace place("vigilada");
        const QString &folder = place.folder;
        const QString &outside = place.outside;
        if (c.before)
            c.before(folder, outside);
        // Declared after `place`, so it is destroyed before the scratch folder is deleted.
        FolderWatcher watcher;
        ASSERT_TRUE(watcher.watch(folder, FolderWatcher::Watch::entriesAndWrites));
        QSignalSpy changed(&watcher, &FolderWatcher::changed);
        c.change(folder, outside);
        // One change may be told in several signals, so the test asks for at least one, not an
        // exact count.
        EXPECT_TRUE(test::waitUntil([&] { return changed.count() > 0; }));
    }
}

// Followed, the folder is watched again when it comes back in any form; not followed,
// the watch ends with it.
TEST(FolderWatcher, FollowsTheFolderBackWhenAsked)
{
    const WatcherCase cases[] = {
        {"made again", {},
         [](const QString &f, const QString &) {
             ASSERT_TRUE(QDir(f).removeRecursively());
             ASSERT_TRUE(QDir().mkpath(f));
         }},
        {"moved away and made again", {},
         [](const QString &f, const QString &o) {
             ASSERT_TRUE(QDir().rename(f, o + QStringLiteral("/lejos")));
             ASSERT_TRUE(QDir().mkpath(f));
         }},
        {"replaced by a link", {},
         [](const QString &f, const QString &o) {
             ASSERT_TRUE(QDir(f).removeRecursively());
             // The link stands at the watched path and points to `outside`, so the later write
             // lands there and must still be told.
             ASSERT_TRUE(QFile::link(o, f));
         }},
        {"made again after more deletions than events are kept",
         [](const QString &f, const QString &) {
             // Each QFile is a temporary closed at the end of its statement, so the 20000 files
             // never hold more than one descriptor at a time.
             for (int i = 0; i < 20000; ++i)
                 QFile(f + QStringLiteral("/%1.part").arg(i)).open(QIODevice::WriteOnly);
         },
         [](const QString &f, const QString &) {
             ASSERT_TRUE(QDir(f).removeRecursively());
             ASSERT_TRUE(QDir().mkpath(f));
         }},
        {"made only after the start", [](const QString &f, const QString &) { ASSERT_TRUE(QDir(f).removeRecursively()); },
         [](const QString &f, const QString &) { ASSERT_TRUE(QDir().mkpath(f)); }},
        {"made with its parents after the start",
         [](const QString &f, const QString &) { ASSERT_TRUE(QDir(f + QStringLiteral("/..")).removeRecursively()); },
         [](const QString &f, const QString &) { ASSERT_TRUE(QDir().mkpath(f)); }},
    };
    for (const WatcherCase &c : cases) {
        SCOPED_TRACE(c.name);
        WatchedPlace place("arriba/vigilada");
        const QString &folder = place.folder;
        const QString &outside = place.outside;
        if (c.before)
            c.before(folder, outside);
        FolderWatcher watcher;
        // In the last two cases the folder is missing here, and with its return followed the watch
        // must still be accepted.
        ASSERT_TRUE(watcher.watch(folder, FolderWatcher::Watch::entries, FolderWatcher::Return::follow));
        QSignalSpy changed(&watcher, &FolderWatcher::changed);
        c.change(folder, outside);
        ASSERT_TRUE(test::waitUntil([&] { return watcher.isFolderWatched(); }));
        // Whatever happens in it now is told.
        changed.clear();
        // This creates a new file, so it counts as a change of entries, which is what this watch
        // asks for.
        writeWatchedFile(folder + QStringLiteral("/después"));
        EXPECT_TRUE(test::waitUntil([&] { return changed.count() > 0; }));
    }

    {
        // Something inside held open (a program's open subfolder) keeps the removed folder
        // alive, so the folder itself says nothing of its removal; its parent does.
        WatchedPlace place("vigilada");
        ASSERT_TRUE(QDir().mkpath(place.folder + QStringLiteral("/dentro")));
        const int held = ::open(QFile::encodeName(place.folder + QStringLiteral("/dentro")).constData(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        FolderWatcher watcher;
        ASSERT_TRUE(watcher.watch(place.folder, FolderWatcher::Watch::entries, FolderWatcher::Return::follow));
        QSignalSpy changed(&watcher, &FolderWatcher::changed);
        ASSERT_TRUE(QDir(place.folder).removeRecursively());
        // Waiting for the loss first means that the next wait can be met only by the new folder,
        // not by a watch left on the old one.
        EXPECT_TRUE(test::waitUntil([&] { return !watcher.isFolderWatched(); }));
        ASSERT_TRUE(QDir().mkpath(place.folder));
        EXPECT_TRUE(test::waitUntil([&] { return watcher.isFolderWatched(); }));
        changed.clear();
        writeWatchedFile(place.folder + QStringLiteral("/después"));
        EXPECT_TRUE(test::waitUntil([&] { return changed.count() > 0; }));
        ::close(held);
    }

    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("vigilada"));
    ASSERT_TRUE(QDir().mkpath(folder));
    FolderWatcher once;
    // Without a third argument the folder's return is not followed, so its removal ends the watch
    // altogether.
    ASSERT_TRUE(once.watch(folder));
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_TRUE(test::waitUntil([&] { return !once.isWatching(); }));
    EXPECT_FALSE(once.watch(folder)) << "a missing folder is not watched unless its return is followed";
}

} // namespace
