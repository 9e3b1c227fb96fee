/*
 * Checks the shelf of dropped files, from adding and removing to saving the list and restoring it
 * in a new store, and two neighbours: the call that shows files in the desktop's file manager and
 * the catcher of drags. A store restores its saved list after construction and away from the main
 * thread, so most tests wait for isRestored before they look. A restart is played by building a
 * second store on the same settings. The saved list holds paths as raw bytes, which is why several
 * tests write it by hand.
 */
#include "shelf/shelf_store.h"

#include "platform/file_manager.h"
#include "private_bus.h"
#include "shelf/drop_catcher.h"
#include "support/settings_fixture.h"
#include "wait.h"

#include <QDBusAbstractAdaptor>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace velta;

namespace {

class ShelfStoreTest : public test::SettingsFixture {
protected:
    // Creates an empty file, with any missing folders, because the shelf restores only files that
    // exist.
    QUrl file(const QString &name)
    {
        const QString path = home.path() + QLatin1Char('/') + name;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        return QUrl::fromLocalFile(path);
    }
    // A shelf whose stored list has not been looked at yet.
    std::unique_ptr<ShelfStore> makeShelfNow()
    {
        // Revealing is recorded in the fixture instead of opening a file manager.
        return std::make_unique<ShelfStore>(defaults, [this](const QList<QUrl> &urls) { revealed.append(urls); });
    }
    std::unique_ptr<ShelfStore> makeShelf()
    {
        auto shelf = makeShelfNow();
        EXPECT_TRUE(test::waitUntil([&] { return shelf->isRestored(); }));
        return shelf;
    }
    // A missing key and an empty list look the same here. Tests that must tell them apart read the
    // settings themselves.
    QVariantList stored() const { return defaults.array(QStringLiteral("shelf.bookmarks")).value_or(QVariantList()); }
    QStringList names(const ShelfStore &shelf) const
    {
        QStringList out;
        for (const QUrl &url : shelf.urls())
            out.append(url.fileName());
        return out;
    }
    QList<QList<QUrl>> revealed;
};

} // namespace

TEST_F(ShelfStoreTest, AddsNewFilesInOrderAndRestoresThoseStillThere)
{
    const QUrl a = file(QStringLiteral("a.txt"));
    const QUrl b = file(QStringLiteral("dir/b.pdf"));
    const QUrl c = file(QStringLiteral("c.png"));
    {
        auto shelf = makeShelf();
        QSignalSpy changed(shelf.get(), &ShelfStore::itemsChanged);
        shelf->add({a, b, QUrl(QStringLiteral("https://example.org/x"))});
        EXPECT_EQ(names(*shelf), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.pdf")}));
        // One signal for the whole call, not one for each file; the web address is skipped.
        EXPECT_EQ(changed.count(), 1);

        // The same file by another spelling adds nothing and does not save.
        defaults.remove(QStringLiteral("shelf.bookmarks"));
        // Both spellings resolve to files already on the shelf, a.txt and dir/b.pdf. The key
        // removed just before stays missing, which shows that nothing was saved.
        shelf->add({QUrl::fromLocalFile(home.path() + QStringLiteral("/dir/../a.txt")),
                    QUrl::fromLocalFile(home.path() + QStringLiteral("/./dir/b.pdf"))});
        EXPECT_EQ(shelf->items().size(), 2);
        EXPECT_EQ(changed.count(), 1);
        EXPECT_FALSE(defaults.array(QStringLiteral("shelf.bookmarks")));

        // Files are compared with what was on the shelf before the call and not with each other,
        // so both copies go in. Restoring removes the second one.
        shelf->add({c, c});
        EXPECT_EQ(names(*shelf), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.pdf"), QStringLiteral("c.png"),
                                              QStringLiteral("c.png")}));
    }
    // Four entries are stored: a, b and c twice. The restore loses b, whose file is gone, and the
    // second c.
    QFile::remove(b.toLocalFile());
    auto restored = makeShelf();
    // A path listed twice is kept once.
    EXPECT_EQ(names(*restored), (QStringList{QStringLiteral("a.txt"), QStringLiteral("c.png")}));
    EXPECT_EQ(restored->urls().first(), a);
    EXPECT_EQ(defaults.array(QStringLiteral("shelf.bookmarks"))->size(), 4) << "not rewritten until the next save";
}

TEST_F(ShelfStoreTest, ADropAddsEachFileOnceAndOnlyFiles)
{
    const QUrl a = file(QStringLiteral("a.txt"));
    auto shelf = makeShelf();
    EXPECT_FALSE(shelf->accept({QUrl(QStringLiteral("https://example.org/a"))}));
    EXPECT_TRUE(shelf->items().isEmpty());
    // Unlike add, a drop also removes repeats within its own list, so the same file given twice
    // makes one item.
    EXPECT_TRUE(shelf->accept({a, a}));
    EXPECT_EQ(shelf->items().size(), 1);
}

TEST_F(ShelfStoreTest, RemoveAndClearSaveWhatIsLeft)
{
    auto shelf = makeShelf();
    shelf->add({file(QStringLiteral("a")), file(QStringLiteral("b")), file(QStringLiteral("c"))});
    shelf->remove(shelf->items().at(1));
    EXPECT_EQ(names(*shelf), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
    // A second store on the same settings sees two items, so the removal had been saved at once.
    EXPECT_EQ(makeShelf()->items().size(), 2);
    shelf->clear();
    EXPECT_TRUE(shelf->items().isEmpty());
    // Clearing leaves an empty list under the key and does not remove the key.
    EXPECT_EQ(defaults.array(QStringLiteral("shelf.bookmarks")), QVariantList());
}

TEST_F(ShelfStoreTest, AnythingButAnArrayOfDataIsAnEmptyShelf)
{
    const QByteArray path = QFile::encodeName(file(QStringLiteral("a")).toLocalFile());
    // The first list begins with a good path and is refused as a whole because of the text after
    // it. The others are a text in place of a list and a path that is not absolute.
    for (const QVariant &saved : {QVariant(QVariantList{path, QStringLiteral("text")}), QVariant(QStringLiteral("x")),
                                  QVariant(QVariantList{QByteArray("relative/a")})}) {
        defaults.set(QStringLiteral("shelf.bookmarks"), saved);
        EXPECT_TRUE(makeShelf()->items().isEmpty()) << saved.toString().toStdString();
    }
    // The counterpart: the same path alone is restored, so the refusals above are not due to the
    // path.
    defaults.set(QStringLiteral("shelf.bookmarks"), QVariantList{path});
    EXPECT_EQ(makeShelf()->items().size(), 1);
}

// A name that is not UTF-8 is the file system's bytes, on the shelf and in the stored
// list, so the file is still there after a restart.
TEST_F(ShelfStoreTest, AFileWhoseNameIsNotUtf8IsKeptAcrossARestart)
{
    // The byte e9 followed by a space is not valid UTF-8, and the literal %41 would turn into an A
    // if the name were percent-decoded once too often.
    const QByteArray path = QFile::encodeName(home.path()) + "/caf\xe9 %41.txt";
    // Opened through the system call with the raw bytes, since a QString cannot carry this name
    // faithfully.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Slashes stay as they are, the byte e9 becomes %E9 and the percent sign %25, so %41 travels
    // as %2541.
    const QUrl dropped = QUrl::fromEncoded("file://" + path.toPercentEncoding("/"));
    // Differs in a single byte and is never created on disk, so the restore has to leave it out.
    const QUrl other = QUrl::fromEncoded("file://" + (QFile::encodeName(home.path()) + "/caf\xe8 %41.txt").toPercentEncoding("/"));
    {
        auto shelf = makeShelf();
        shelf->add({dropped});
        shelf->add({dropped, other}); // the same bytes are the same file; other bytes are not
        EXPECT_EQ(shelf->items().size(), 2);
    }
    EXPECT_EQ(stored().value(0).toByteArray(), path) << "stored as the name's own bytes";
    auto restored = makeShelf();
    ASSERT_EQ(restored->urls(), QList<QUrl>{dropped}) << "the missing one is left out, the odd-named one stays";
    // The encoded forms are compared as well, to see that the original bytes came through the save
    // and the restore.
    EXPECT_EQ(restored->urls().first().toEncoded(), dropped.toEncoded());
    ::unlink(path.constData()); // a name the temporary home cannot spell to remove it
}

// A list edited by hand to two hundred thousand entries: the newest are kept up to the cap, each
// path once, the files are looked at off the main thread, and the list is written back
// at its cap.
TEST_F(ShelfStoreTest, AHugeStoredListIsCappedWithoutDuplicates)
{
    const QByteArray a = QFile::encodeName(file(QStringLiteral("a")).toLocalFile());
    const QByteArray b = QFile::encodeName(file(QStringLiteral("b")).toLocalFile());
    const QByteArray gone = QFile::encodeName(home.path()) + "/gone";
    // Written straight to the file, as a hand edit leaves it: the settings hold it as
    // loaded, with nothing to save, so only the shelf's own restore writes it back.
    QByteArray json = "{\"shelf.bookmarks\": [";
    // Each entry is an object with the path in base64, followed by a comma; the comma after the
    // last one is cut off below.
    const auto entry = [&json](const QByteArray &path) { json += "{\"$data\": \"" + path.toBase64() + "\"},"; };
    for (int i = 0; i < 199000; ++i)
        entry(b); // dropped by the cap: older than the last thousand
    // Alternates between a missing file and a. With the four entries after it this makes 1001, so
    // only the very first of these falls outside the last thousand.
    for (int i = 0; i < 997; ++i)
        entry(i % 2 ? a : gone);
    entry("relative");
    // The only b among the last thousand, and it comes after the first a. Had the old entries
    // counted, b would stand first in the result.
    entry(b);
    entry(a);
    entry(a);
    json.chop(1);
    json += "]}";
    // Puts out anything the fixture's settings still have to save, so it cannot land later on the
    // file written here.
    defaults.flush();
    {
        QFile out(JsonFileDefaults::standardFilePath());
        QDir().mkpath(QFileInfo(out).absolutePath());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(out.write(json), json.size());
    }
    json.clear();
    // A second settings object, because the fixture's own one was loaded before the file was
    // replaced.
    JsonFileDefaults edited(JsonFileDefaults::standardFilePath());
    // 199000 and 997 from the loops and four single entries.
    ASSERT_EQ(edited.array(QStringLiteral("shelf.bookmarks")).value_or(QVariantList()).size(), 200001);
    EXPECT_FALSE(edited.hasPendingChanges());

    auto shelf = std::make_unique<ShelfStore>(edited, [](const QList<QUrl> &) {});
    // Asked right after construction, before the event loop has had a turn.
    EXPECT_FALSE(shelf->isRestored()) << "the files were looked at on the main thread";
    ASSERT_TRUE(test::waitUntil([&] { return shelf->isRestored(); }));
    EXPECT_EQ(names(*shelf), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // The missing file, the relative path and the repeats are gone from the saved list too, not
    // just from the shelf.
    EXPECT_EQ(edited.array(QStringLiteral("shelf.bookmarks")), (QVariantList{a, b}));
}

// Files dropped, or a clear, before the stored list has been looked at.
TEST_F(ShelfStoreTest, ChangesBeforeTheRestoreEndsKeepTheStoredList)
{
    const QUrl a = file(QStringLiteral("a"));
    const QUrl b = file(QStringLiteral("b"));
    defaults.set(QStringLiteral("shelf.bookmarks"), QVariantList{QFile::encodeName(a.toLocalFile())});
    {
        auto shelf = makeShelfNow();
        // One new file and one that is already stored. After the restore the stored a comes first,
        // b follows, and a is not doubled.
        shelf->add({b, a});
        EXPECT_EQ(stored().size(), 1) << "saved over the list not yet restored";
        ASSERT_TRUE(test::waitUntil([&] { return shelf->isRestored(); }));
        EXPECT_EQ(names(*shelf), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        // The save held back during the restore has now been made, with both files.
        EXPECT_EQ(stored().size(), 2);
    }
    auto cleared = makeShelfNow();
    cleared->clear(); // the lock's wipe at launch
    // The restore still runs to its end after a clear, but must not bring the old files back.
    ASSERT_TRUE(test::waitUntil([&] { return cleared->isRestored(); }));
    EXPECT_TRUE(cleared->items().isEmpty());
    EXPECT_EQ(stored(), QVariantList());
}

TEST_F(ShelfStoreTest, RevealsOneItemOrAll)
{
    auto shelf = makeShelf();
    // With nothing on the shelf the callback is still called, with an empty list; it is the first
    // entry expected below.
    shelf->revealInFinder();
    const QUrl a = file(QStringLiteral("a")), b = file(QStringLiteral("b"));
    shelf->add({a, b});
    shelf->revealInFinder(shelf->items().at(1));
    shelf->revealInFinder();
    EXPECT_EQ(revealed, (QList<QList<QUrl>>{{}, {b}, {a, b}}));
}

namespace {

// The desktop's file manager, as far as revealing goes.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public Q_SLOTS:
    // The slot's name and its two arguments form the D-Bus method that callers look up, so neither
    // can change. The second argument is not needed here.
    void ShowItems(const QStringList &uris, const QString &)
    {
        shown = uris;
    }
};

} // namespace

TEST(FileManager, ShowItemsAsksTheFileManagerOnTheBus)
{
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    // A connection of its own, so the call really crosses the bus instead of staying inside one
    // connection.
    QDBusConnection peer = bus.newConnection(QStringLiteral("file-manager"));
    FakeFileManager manager;
    ASSERT_TRUE(peer.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                    QDBusConnection::ExportAllSlots));
    // The name is taken after the object is registered, so whoever finds the name also finds the
    // object.
    ASSERT_TRUE(peer.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    Platform::showItems({QUrl::fromLocalFile(QStringLiteral("/tmp/una carpeta/á.txt"))}, bus.connection());
    ASSERT_TRUE(test::waitUntil([&] { return !manager.shown.isEmpty(); }));
    // The address arrives percent-encoded: the space as %20 and the á as its two UTF-8 bytes, C3
    // and A1.
    EXPECT_EQ(manager.shown, QStringList{QStringLiteral("file:///tmp/una%20carpeta/%C3%A1.txt")});
}

TEST(DropCatcher, EntersOncePerDragAndHandsOverOnlyFiles)
{
    int entered = 0;
    QList<QList<QUrl>> dropped;
    // Covers x from 100 to 300 and y from 0 to 32, so the point at y 10 lies inside and the one at
    // y 40 below it.
    DropCatcher catcher(QRectF(100, 0, 200, 32), [&] { ++entered; },
                        [&](const QList<QUrl> &urls) { dropped.append(urls); });
    EXPECT_TRUE(catcher.contains({150, 10}));
    EXPECT_FALSE(catcher.contains({150, 40}));

    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a")), QUrl(QStringLiteral("https://example.org"))});
    QMimeData text;
    text.setText(QStringLiteral("hola"));

    EXPECT_TRUE(catcher.dragEntered(files));
    EXPECT_TRUE(catcher.dragEntered(files));
    EXPECT_EQ(entered, 1) << "moving inside is not a new entry";
    // Leaving ends the drag, so the next entry counts again and the counter goes to 2.
    catcher.dragLeft();
    catcher.dragEntered(files);
    EXPECT_EQ(entered, 2);
    EXPECT_TRUE(catcher.dropped(files));
    // A drop without files is refused, yet the callback still runs with an empty list, the second
    // entry below. From the mixed drop only the local file is passed on.
    EXPECT_FALSE(catcher.dropped(text));
    EXPECT_EQ(dropped, (QList<QList<QUrl>>{{QUrl::fromLocalFile(QStringLiteral("/tmp/a"))}, {}}));
}

#include "shelf_store_test.moc"
