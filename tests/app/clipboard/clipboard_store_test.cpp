#include "clipboard/clipboard_store.h"
#include "child_signal.h"

#include "support/fake_pasteboard.h"
#include "support/memory_secret_store.h"
#include "support/settings_fixture.h"
#include "qt_messages.h"
#include "temp_home.h"
#include "wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace velta;

namespace {

const QString clipboardService = QStringLiteral("com.orvid.velta.clipboard");

// An unlock that only counts the prompts asked for; the test answers them by emitting.
class CountingUnlock final : public SecretUnlock {
public:
    void request(const QString &, const QString &) override { ++requests; }
    bool prompting() const override { return requests > 0; }
    int requests = 0;
};

// The memory store, whose reads can be made to fail as a locked or absent keyring's do.
// Writes still work: a store that took the failed read for "not found" would replace
// the key. A locked store answers a prompting read as one whose prompt was dismissed.
class SwitchableSecretStore final : public SecretStore {
public:
    SecretRead read(const QString &s, const QString &a) override
    {
        if (!available || locked)
            return {SecretRead::Status::unavailable, {}, QStringLiteral("no secret service")};
        return inner.read(s, a);
    }
    SecretRead readUnprompted(const QString &s, const QString &a) override
    {
        if (locked && available)
            return {SecretRead::Status::unavailable, {}, QStringLiteral("locked"), true};
        return read(s, a);
    }
    SecretUnlock *unlocking() override { return &unlock; }
    std::optional<bool> contains(const QString &s, const QString &a) override { return inner.contains(s, a); }
    SecretResult write(const QString &s, const QString &a, const QByteArray &secret) override
    {
        return inner.write(s, a, secret);
    }
    SecretResult remove(const QString &s, const QString &a) override
    {
        // A locked item's deletion waits for its prompt.
        removalStarted = true;
        while (removalWaits)
            QThread::msleep(5);
        return inner.remove(s, a);
    }

    QByteArray key() const { return inner.items.value({clipboardService, QStringLiteral("key")}); }
    void setKey(const QByteArray &key) { inner.items.insert({clipboardService, QStringLiteral("key")}, key); }

    test::MemorySecretStore inner;
    bool available = true;
    std::atomic<bool> locked = false;
    std::atomic<bool> removalWaits = false;
    std::atomic<bool> removalStarted = false;
    CountingUnlock unlock;
};

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class ClipboardStoreTest : public test::SettingsFixture {
protected:
    QString directory() const { return home.dataHome() + QStringLiteral("/Velta"); }

    std::unique_ptr<ClipboardStore> makeStore()
    {
        return std::make_unique<ClipboardStore>(directory(), ClipboardVault(clipboardService, secrets), defaults, board,
                                                [this] { return front; });
    }
    std::unique_ptr<ClipboardStore> started()
    {
        auto s = makeStore();
        s->start();
        s->waitForDisk();
        return s;
    }
    // Another program copies `text`, and the clipboard tells of it.
    void copyText(ClipboardStore &s, const QString &text, const QHash<QString, QByteArray> &types = {})
    {
        board.setText(text, types);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();
        s.waitForDisk();
    }
    QStringList texts(const ClipboardStore &s) const
    {
        QStringList out;
        for (const ClipEntry &e : s.entries())
            out.append(e.content.isText() ? e.content.text : QStringLiteral("<image>"));
        return out;
    }
    QString folder() const { return directory() + QStringLiteral("/clipboard"); }
    // Every file of the history's folder, by name.
    QMap<QString, QByteArray> folderFiles() const
    {
        QMap<QString, QByteArray> out;
        const QDir dir(folder());
        for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
            out.insert(name, readFile(dir.filePath(name)));
        return out;
    }
    // The history's files after a history of one text, written by a store that is gone.
    QMap<QString, QByteArray> savedHistory(const QString &text)
    {
        auto store = started();
        copyText(*store, text);
        store.reset();
        return folderFiles();
    }
    // The entries on disk, newest first, opened with the stored key (images without bytes).
    QList<ClipEntry> onDisk()
    {
        QList<ClipEntry> out;
        const QByteArray key = secrets.key();
        const QDir dir(folder());
        for (const QString &name : dir.entryList({QStringLiteral("*.entry")}, QDir::Files)) {
            const auto plain = ClipboardVault::openWith(key, readFile(dir.filePath(name)));
            if (auto entry = plain ? ClipEntry::decodeOne(*plain) : std::nullopt)
                out.append(*entry);
        }
        std::stable_sort(out.begin(), out.end(), [](const ClipEntry &a, const ClipEntry &b) { return a.date > b.date; });
        return out;
    }
    // The single file of earlier versions holding `entries`, sealed with the stored key.
    void writeOldHistory(const QList<ClipEntry> &entries)
    {
        QDir().mkpath(directory());
        QFile f(directory() + QStringLiteral("/clipboard.sealed"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(ClipboardVault(clipboardService, secrets).seal(ClipEntry::encode(entries)).box);
    }

    test::FakePasteboard board;
    SwitchableSecretStore secrets;
    std::optional<QString> front = QStringLiteral("org.gnome.TextEditor");
};

} // namespace

TEST(ClipEntryJson, WritesTheHistoryFormatAndReadsAnyKeyOrder)
{
    ClipEntry text{QUuid(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}")),
                   QDateTime::fromMSecsSinceEpoch(978307200000LL + 1500, Qt::UTC),
                   ClipEntry::Content::ofText(QStringLiteral("hola \"mundo\"\n")), QStringLiteral("firefox")};
    ClipEntry image{QUuid(QStringLiteral("{7c9e6679-7425-40de-944b-e07fc1f90ae7}")),
                    QDateTime::fromMSecsSinceEpoch(978307200000LL + 86400000, Qt::UTC),
                    ClipEntry::Content::ofImage(QByteArray("\x89PNG", 4)), std::nullopt};
    const QByteArray json = ClipEntry::encode({text, image});
    EXPECT_EQ(json, QByteArray(R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","date":1.5,)"
                               R"("content":{"text":{"_0":"hola \"mundo\"\n"}},"sourceBundleID":"firefox"},)"
                               R"({"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","date":86400,)"
                               R"("content":{"image":{"_0":"iVBORw=="}}}])"));
    EXPECT_EQ(ClipEntry::decode(json), (QList<ClipEntry>{text, image}));

    auto shuffled = ClipEntry::decode(R"([{"sourceBundleID":"x","content":{"text":{"_0":"a"}},"date":-0.25,)"
                                      R"("id":"0F8FAD5B-D9CB-469F-A165-70867728950E"}])");
    ASSERT_TRUE(shuffled);
    EXPECT_EQ(shuffled->at(0).content.text, QStringLiteral("a"));
    EXPECT_EQ(shuffled->at(0).date.toMSecsSinceEpoch(), 978307200000LL - 250);
    EXPECT_EQ(shuffled->at(0).sourceBundleID, QStringLiteral("x"));
}

TEST(ClipEntryJson, AnyBadEntryFailsTheWholeArray)
{
    const QByteArray id = R"("id":"0F8FAD5B-D9CB-469F-A165-70867728950E")";
    const QByteArray good = "{" + id + R"(,"date":1,"content":{"text":{"_0":"a"}}})";
    const struct {
        QByteArray json;
        QString error;
    } cases[] = {
        {"[" + good + ",{" + id + R"(,"date":1,"content":{}}])", QStringLiteral("Invalid number of keys found, expected one.")},
        {"[{" + id + R"(,"date":1,"content":{"text":{"_0":"a"},"image":{"_0":""}}}])",
         QStringLiteral("Invalid number of keys found, expected one.")},
        {"[{" + id + R"(,"content":{"text":{"_0":"a"}}}])", QStringLiteral("missing key \"date\"")},
        {R"([{"date":1,"content":{"text":{"_0":"a"}}}])", QStringLiteral("missing key \"id\"")},
        {"[{" + id + R"(,"date":1}])", QStringLiteral("missing key \"content\"")},
        {"[{" + id + R"(,"date":1,"content":{"image":{"_0":"***"}}}])", QStringLiteral("the image is not Base64")},
        {"[" + good + ",", QStringLiteral("not JSON")},
        {good, QStringLiteral("expected an array of entries")},
    };
    for (const auto &c : cases) {
        QString error;
        EXPECT_FALSE(ClipEntry::decode(c.json, &error)) << c.json.constData();
        EXPECT_EQ(error, c.error) << c.json.constData();
    }
}

TEST_F(ClipboardStoreTest, CapturesTrimmedTextOnceNewestFirst)
{
    auto store = started();
    copyText(*store, QStringLiteral("uno"));
    front = QStringLiteral("org.kde.kate");
    copyText(*store, QStringLiteral("dos"));
    copyText(*store, QStringLiteral("  uno\n"));
    EXPECT_EQ(texts(*store), (QStringList{QStringLiteral("uno"), QStringLiteral("dos")}));
    EXPECT_EQ(store->entries().first().sourceBundleID, QStringLiteral("org.kde.kate"));

    copyText(*store, QStringLiteral(" \n\t "));
    EXPECT_EQ(store->entries().size(), 2) << "blank text records nothing";
    store->check();
    EXPECT_EQ(store->entries().size(), 2) << "an unchanged clipboard records nothing";

    // The cut counts graphemes: "é" as e + combining accent is one.
    const QString accent = QStringLiteral("e\u0301");
    copyText(*store, accent.repeated(ClipboardStore::textLimit + 5000));
    EXPECT_EQ(store->entries().first().content.text, accent.repeated(ClipboardStore::textLimit));
}

TEST_F(ClipboardStoreTest, SkipsConcealedAndTransientCopies)
{
    auto store = started();
    QList<QHash<QString, QByteArray>> concealed;
    for (const QString &type : ClipboardStore::ignoredTypes())
        concealed.append({{type, QByteArray()}});
    concealed.append({{QStringLiteral("x-kde-passwordManagerHint"), "secret"}});
    for (const auto &types : concealed) {
        copyText(*store, QStringLiteral("contraseña"), types);
        EXPECT_TRUE(store->entries().isEmpty()) << types.keys().first().toStdString();
    }
    copyText(*store, QStringLiteral("visible"), {{QStringLiteral("x-kde-passwordManagerHint"), "other"}});
    EXPECT_EQ(texts(*store), QStringList{QStringLiteral("visible")});
}

TEST_F(ClipboardStoreTest, ImagesAreKeptAsPngUnderTheLimit)
{
    auto store = started();
    QImage small(4, 3, QImage::Format_RGB32);
    small.fill(Qt::red);
    board.setImage(small);
    store->check();
    store->waitForDisk();
    ASSERT_EQ(store->entries().size(), 1);
    const QByteArray kept = store->imageReader()(store->entries().first());
    EXPECT_EQ(QImage::fromData(kept, "PNG").size(), QSize(4, 3));
    EXPECT_EQ(kept.left(4), QByteArray("\x89PNG", 4));

    // Noise does not compress: this PNG is over 8,000,000 bytes.
    QImage noise(1500, 1500, QImage::Format_ARGB32);
    quint32 seed = 1;
    for (int y = 0; y < noise.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x)
            line[x] = seed = seed * 1664525u + 1013904223u;
    }
    board.setImage(noise);
    store->check();
    store->waitForDisk();
    EXPECT_EQ(store->entries().size(), 1);
}

TEST_F(ClipboardStoreTest, KeepsFiftyAndDropsPausedCopiesForGood)
{
    auto store = started();
    for (int i = 1; i <= 51; ++i)
        copyText(*store, QString::number(i));
    ASSERT_EQ(store->entries().size(), ClipboardStore::historyLength);
    EXPECT_EQ(store->entries().first().content.text, QStringLiteral("51"));
    EXPECT_EQ(store->entries().last().content.text, QStringLiteral("2"));

    QSignalSpy pausedSpy(store.get(), &ClipboardStore::pausedChanged);
    store->setPaused(true);
    store->setPaused(true);
    EXPECT_EQ(pausedSpy.count(), 1);
    EXPECT_EQ(defaults.boolValue(QStringLiteral("clipboard.paused")), true);
    EXPECT_TRUE(makeStore()->paused()) << "the pause survives a restart";
    copyText(*store, QStringLiteral("while paused"));
    store->setPaused(false);
    store->check();
    EXPECT_EQ(store->entries().first().content.text, QStringLiteral("51"));
}

TEST_F(ClipboardStoreTest, CopyBackPutsOnlyThatContentOnTopAndIsNotCapturedAgain)
{
    auto store = started();
    front = QStringLiteral("first-app");
    copyText(*store, QStringLiteral("a"));
    front = QStringLiteral("other");
    copyText(*store, QStringLiteral("b"));
    copyText(*store, QStringLiteral("c"), {{QStringLiteral("text/html"), "<b>c</b>"}});
    const ClipEntry third = store->entries().at(2);

    store->copy(third);
    EXPECT_EQ(board.text(), QStringLiteral("a"));
    EXPECT_FALSE(board.types().contains(QStringLiteral("text/html")));
    EXPECT_EQ(texts(*store), (QStringList{QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("b")}));
    const ClipEntry top = store->entries().first();
    EXPECT_NE(top.id, third.id);
    EXPECT_EQ(top.sourceBundleID, QStringLiteral("first-app"));
    EXPECT_GE(top.date, third.date);

    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
    store->waitForDisk();
    EXPECT_EQ(store->entries().first().id, top.id) << "the write was captured again";
    EXPECT_EQ(store->entries().size(), 3);

    store->remove(store->entries().at(1));
    store->waitForDisk();
    EXPECT_EQ(texts(*store), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(onDisk().size(), 2);
}

TEST_F(ClipboardStoreTest, StopAndStartSkipCopiesInBetweenAndDoNotReadAgain)
{
    auto store = started();
    EXPECT_TRUE(store->isWatching());
    copyText(*store, QStringLiteral("antes"));
    store->stop();
    EXPECT_FALSE(store->isWatching());
    copyText(*store, QStringLiteral("mientras"));
    QDir(folder()).removeRecursively();
    store->start();
    store->waitForDisk();
    store->check();
    EXPECT_EQ(texts(*store), QStringList{QStringLiteral("antes")});
}

TEST_F(ClipboardStoreTest, TheSealedHistoryRoundTripsAndHoldsNoPlainText)
{
    {
        auto store = started();
        copyText(*store, QStringLiteral("texto muy secreto"));
        QImage image(2, 2, QImage::Format_RGB32);
        image.fill(Qt::blue);
        board.setImage(image);
        store->check();
        store->waitForDisk();
    }
    const QMap<QString, QByteArray> files = folderFiles();
    ASSERT_EQ(files.size(), 3) << "two entries and one image";
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        EXPECT_FALSE(it.value().contains("secreto")) << it.key().toStdString();
        EXPECT_FALSE(it.value().contains("content")) << it.key().toStdString();
        EXPECT_FALSE(it.value().contains("PNG")) << it.key().toStdString();
        EXPECT_EQ(QFileInfo(folder() + u'/' + it.key()).permissions() & 0x0077, 0) << "readable by others";
    }
    EXPECT_EQ(QFileInfo(folder()).permissions() & 0x0077, 0) << "the folder is open to others";
    EXPECT_EQ(secrets.key().size(), 32);

    auto again = started();
    EXPECT_EQ(again->history(), ClipboardStore::History::loaded);
    EXPECT_EQ(texts(*again), (QStringList{QStringLiteral("<image>"), QStringLiteral("texto muy secreto")}));
    EXPECT_EQ(again->entries(), onDisk());
    // The image rests on disk and is read back when asked for.
    EXPECT_TRUE(again->entries().first().content.image.isEmpty());
    EXPECT_EQ(QImage::fromData(again->imageReader()(again->entries().first()), "PNG").size(), QSize(2, 2));
}

TEST_F(ClipboardStoreTest, AFileThatDoesNotReadIsSetAsideAndANewHistoryStarts)
{
    const QString file = directory() + QStringLiteral("/clipboard.sealed");
    secrets.setKey(QByteArray(32, 'v'));
    writeOldHistory({ClipEntry{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), ClipEntry::Content::ofText(QStringLiteral("viejo")), {}}});
    const QByteArray original = readFile(file);
    const QByteArray key = secrets.key();
    auto sealWithKey = [&](const QByteArray &plaintext) {
        return ClipboardVault(clipboardService, secrets).seal(plaintext).box;
    };
    const QByteArray id = R"("id":"0F8FAD5B-D9CB-469F-A165-70867728950E")";
    const struct {
        const char *what;
        std::function<QByteArray()> damage; // returns what the file then holds
    } cases[] = {
        {"another key", [&] { secrets.setKey(QByteArray(32, 'k')); return original; }},
        {"a truncated file", [&] { return original.left(20); }},
        {"no key at all", [&] { secrets.inner.items.clear(); return original; }},
        {"a key of the wrong size", [&] { secrets.setKey("short"); return original; }},
        // Sealed right, but not a history.
        {"entries without the history's keys", [&] { return sealWithKey(R"([{"id":"nope"}])"); }},
        {"an unknown content kind", [&] { return sealWithKey("[{" + id + R"(,"date":1,"content":{"audio":{"_0":"a"}}}])"); }},
        {"not JSON", [&] { return sealWithKey("{{{"); }},
    };
    test::ExpectedQtWarning anew(QStringLiteral("the clipboard history starts anew"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        secrets.setKey(key);
        QDir(directory()).removeRecursively();
        QDir().mkpath(directory());
        const QByteArray damaged = c.damage();
        {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(damaged);
        }
        auto store = started();
        EXPECT_EQ(store->history(), ClipboardStore::History::loaded);
        EXPECT_TRUE(store->entries().isEmpty());
        EXPECT_EQ(readFile(file + QStringLiteral(".damaged")), damaged) << "the unreadable file is kept aside";
        copyText(*store, QStringLiteral("nuevo"));
        EXPECT_EQ(secrets.key().size(), 32);
        const QList<ClipEntry> written = onDisk();
        ASSERT_EQ(written.size(), 1);
        EXPECT_EQ(written.first().content.text, QStringLiteral("nuevo"));
        // A second failure does not overwrite the first one set aside.
        store.reset();
        {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
        started();
        EXPECT_EQ(readFile(file + QStringLiteral(".damaged")), damaged);
        EXPECT_EQ(readFile(file + QStringLiteral(".damaged-2")), QByteArray("x"));
    }
}

TEST_F(ClipboardStoreTest, AnUnavailableKeyringNeverCostsTheHistory)
{
    const QMap<QString, QByteArray> before = savedHistory(QStringLiteral("guardado"));
    const QByteArray key = secrets.key();

    // The keyring does not answer at launch.
    test::ExpectedQtWarning kept(QStringLiteral("the clipboard history cannot be read now"));
    secrets.available = false;
    auto store = started();
    EXPECT_EQ(store->history(), ClipboardStore::History::unavailable);
    // Captures stay in memory and the file is not touched.
    copyText(*store, QStringLiteral("mientras tanto"));
    EXPECT_EQ(texts(*store), QStringList{QStringLiteral("mientras tanto")});
    EXPECT_EQ(folderFiles(), before);
    EXPECT_EQ(secrets.key(), key) << "no key is made after a failed read";

    copyText(*store, QStringLiteral("otra vez"));
    EXPECT_EQ(folderFiles(), before);
    EXPECT_EQ(store->history(), ClipboardStore::History::unavailable);

    // Once the keyring answers, the next change reads the history and keeps both.
    secrets.available = true;
    copyText(*store, QStringLiteral("ya"));
    EXPECT_EQ(store->history(), ClipboardStore::History::loaded);
    EXPECT_EQ(texts(*store), (QStringList{QStringLiteral("ya"), QStringLiteral("otra vez"), QStringLiteral("mientras tanto"),
                                          QStringLiteral("guardado")}));
    EXPECT_EQ(onDisk(), store->entries());
}

TEST_F(ClipboardStoreTest, TheWipeEmptiesTheHistoryDeletesTheFileAndTheKey)
{
    auto store = started();
    copyText(*store, QStringLiteral("algo"));
    const QByteArray key = secrets.key();
    store->clear();
    store->waitForDisk();
    EXPECT_TRUE(store->entries().isEmpty());
    EXPECT_TRUE(folderFiles().isEmpty());
    EXPECT_EQ(secrets.key(), key) << "clearing keeps the key";

    copyText(*store, QStringLiteral("después"));
    EXPECT_EQ(onDisk().size(), 1);
    EXPECT_EQ(secrets.key(), key);

    // The lock's wipe: clear, then the key.
    store->clear();
    bool removed = false;
    store->removeKey([&](const SecretResult &result) { removed = result.ok; });
    store->waitForDisk();
    EXPECT_TRUE(removed);
    EXPECT_TRUE(folderFiles().isEmpty());
    EXPECT_TRUE(secrets.key().isEmpty());
    copyText(*store, QStringLiteral("nuevo"));
    EXPECT_EQ(secrets.key().size(), 32);
    EXPECT_NE(secrets.key(), key);
    EXPECT_EQ(onDisk().size(), 1);
}

// A keyring locked with its prompt left open holds nothing back: copies stay in memory and
// on the page, the disk thread stays free (a bounded wait drains it), one prompt is asked
// however many copies come, and whatever opens the keyring (the prompt answered late, or
// another program, after a dismissal or not) saves every copy made meanwhile.
TEST_F(ClipboardStoreTest, ALockedKeyringKeepsCopiesInMemoryUntilItOpens)
{
    savedHistory(QStringLiteral("guardado"));
    enum class Answer { none, late, elsewhere, dismissedThenElsewhere };
    for (Answer answer : {Answer::none, Answer::late, Answer::elsewhere, Answer::dismissedThenElsewhere}) {
        SCOPED_TRACE(int(answer));
        const QMap<QString, QByteArray> before = folderFiles();
        test::ExpectedQtWarning kept(QStringLiteral("the clipboard history cannot be read now"));
        secrets.locked = true;
        secrets.unlock.requests = 0;
        auto store = makeStore();
        store->start();
        ASSERT_TRUE(store->waitForDisk(5000)) << "the load waits on the keyring";
        EXPECT_TRUE(store->waitingForKey());
        EXPECT_EQ(secrets.unlock.requests, 1);
        for (const QString &text : {QStringLiteral("uno"), QStringLiteral("dos"), QStringLiteral("tres")}) {
            board.setText(text, {});
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents();
            ASSERT_TRUE(store->waitForDisk(5000)) << "a save waits on the keyring";
        }
        EXPECT_EQ(texts(*store), (QStringList{QStringLiteral("tres"), QStringLiteral("dos"), QStringLiteral("uno")}));
        EXPECT_EQ(secrets.unlock.requests, 1) << "one prompt, however many copies";
        EXPECT_EQ(folderFiles(), before);

        if (answer == Answer::none) {
            // Quitting now loses what is only in memory, says so, and never waits.
            test::ExpectedQtWarning lost(QStringLiteral("the clipboard copies kept in memory are lost"));
            store->quit();
            EXPECT_EQ(folderFiles(), before);
            continue;
        }
        if (answer == Answer::dismissedThenElsewhere) {
            Q_EMIT secrets.unlock.dismissed();
            copyText(*store, QStringLiteral("cuatro"));
            EXPECT_EQ(secrets.unlock.requests, 1) << "a dismissed prompt is not asked again";
            EXPECT_EQ(folderFiles(), before);
        }
        secrets.locked = false;
        Q_EMIT secrets.unlock.changed();
        ASSERT_TRUE(store->waitForDisk(5000));
        QCoreApplication::sendPostedEvents();
        ASSERT_TRUE(store->waitForDisk(5000));
        EXPECT_FALSE(store->waitingForKey());
        EXPECT_EQ(store->history(), ClipboardStore::History::loaded);
        QStringList expected{QStringLiteral("tres"), QStringLiteral("dos"), QStringLiteral("uno"), QStringLiteral("guardado")};
        if (answer == Answer::dismissedThenElsewhere)
            expected.prepend(QStringLiteral("cuatro"));
        EXPECT_EQ(texts(*store), expected);
        EXPECT_EQ(onDisk(), store->entries());
        // Copies after it are saved at once, without the keyring.
        secrets.locked = true;
        copyText(*store, QStringLiteral("después"));
        secrets.locked = false;
        ASSERT_FALSE(onDisk().isEmpty());
        EXPECT_EQ(onDisk().first().content.text, QStringLiteral("después"));
        // Back to the one saved entry for the next case.
        store.reset();
        QDir(directory()).removeRecursively();
        savedHistory(QStringLiteral("guardado"));
    }
}

// The single sealed file of earlier versions moves into the folder entry by entry and
// goes; images then rest on disk, read back only when asked for.
TEST_F(ClipboardStoreTest, TheOldSingleFileMovesIntoTheFolder)
{
    secrets.setKey(QByteArray(32, 'o'));
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::green);
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
    }
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch(), Qt::UTC);
    const QList<ClipEntry> old{
        {QUuid::createUuid(), now, ClipEntry::Content::ofText(QStringLiteral("nuevo")), QStringLiteral("kate")},
        {QUuid::createUuid(), now.addSecs(-60), ClipEntry::Content::ofImage(png), std::nullopt},
        {QUuid::createUuid(), now.addSecs(-120), ClipEntry::Content::ofText(QStringLiteral("viejo")), std::nullopt},
    };
    QDir().mkpath(directory());
    writeOldHistory(old);
    auto store = started();
    EXPECT_EQ(store->history(), ClipboardStore::History::loaded);
    EXPECT_EQ(texts(*store), (QStringList{QStringLiteral("nuevo"), QStringLiteral("<image>"), QStringLiteral("viejo")}));
    EXPECT_FALSE(QFile::exists(directory() + QStringLiteral("/clipboard.sealed")));
    EXPECT_EQ(folderFiles().size(), 4);
    ASSERT_EQ(store->entries().size(), 3);
    EXPECT_EQ(store->entries().at(0).id, old.at(0).id);
    EXPECT_EQ(store->entries().at(0).sourceBundleID, QStringLiteral("kate"));
    EXPECT_TRUE(store->entries().at(1).content.image.isEmpty()) << "an image at rest is held in memory";
    EXPECT_EQ(store->imageReader()(store->entries().at(1)), png);
    EXPECT_EQ(onDisk(), store->entries());

    // Copied back, it goes on the clipboard as the same bytes.
    store->copy(store->entries().at(1));
    store->waitForDisk();
    EXPECT_EQ(texts(*store), (QStringList{QStringLiteral("<image>"), QStringLiteral("nuevo"), QStringLiteral("viejo")}));
    EXPECT_EQ(board.data(QStringLiteral("image/png")), png);
}

// A copy writes its own entry and touches no other file; the one it pushes out of the
// fifty goes; scratch files a kill left are swept at load and at every clear.
TEST_F(ClipboardStoreTest, ACopyWritesOnlyItselfAndScratchFilesDoNotOutliveAClear)
{
    auto store = started();
    for (int i = 1; i <= ClipboardStore::historyLength; ++i)
        copyText(*store, QString::number(i));
    const QMap<QString, QByteArray> before = folderFiles();
    ASSERT_EQ(before.size(), ClipboardStore::historyLength);
    const QUuid oldest = store->entries().last().id;
    copyText(*store, QStringLiteral("nueva"));
    const QMap<QString, QByteArray> after = folderFiles();
    EXPECT_EQ(after.size(), ClipboardStore::historyLength);
    const QString top = store->entries().first().id.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".entry");
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (it.key() != top) {
            EXPECT_EQ(before.value(it.key()), it.value()) << it.key().toStdString() << " was rewritten";
        }
    }
    EXPECT_FALSE(after.contains(oldest.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".entry")));
    EXPECT_EQ(onDisk(), store->entries());
    store.reset();

    auto leaveScratch = [&] {
        for (const QString &path : {directory() + QStringLiteral("/clipboard.sealed.Ab12Cd"), folder() + QStringLiteral("/.scratch-Xy34Zw")}) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("sealed leftovers");
        }
    };
    leaveScratch();
    store = started();
    EXPECT_FALSE(QFile::exists(directory() + QStringLiteral("/clipboard.sealed.Ab12Cd")));
    EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("/.scratch-Xy34Zw")));
    EXPECT_EQ(store->entries().size(), ClipboardStore::historyLength);
    leaveScratch();
    store->clear();
    store->waitForDisk();
    EXPECT_TRUE(folderFiles().isEmpty());
    EXPECT_TRUE(QDir(directory()).entryList({QStringLiteral("clipboard.sealed*")}, QDir::Files | QDir::Hidden).isEmpty());
}

// A letter under 100,000 combining marks is one grapheme but 200 KB: the entry is cut to
// its byte bound, and its row draws from a bounded prefix.
TEST_F(ClipboardStoreTest, ATextIsBoundInBytesWhateverItsGraphemes)
{
    auto store = started();
    const QString marks = QStringLiteral("a") + QString(100000, QChar(0x0301));
    copyText(*store, marks);
    ASSERT_EQ(store->entries().size(), 1);
    EXPECT_LE(store->entries().first().content.text.size() * 2, ClipboardStore::textByteLimit);
    EXPECT_TRUE(marks.startsWith(store->entries().first().content.text));
    // A surrogate pair at the cut is not split.
    const QString faces = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(ClipboardStore::textByteLimit);
    copyText(*store, faces);
    const QString kept = store->entries().first().content.text;
    EXPECT_LE(kept.size() * 2, ClipboardStore::textByteLimit);
    EXPECT_FALSE(kept.back().isHighSurrogate());
}

// The CPU time a process has used so far, in ms; -1 once it is gone.
static qint64 clipboardKillsCpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // After the name: the state, then utime and stime as the 12th and 13th fields.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// Up to two hundred image copies, the copier killed at random moments (while it encodes,
// seals, writes or loads): every entry it reported saved before a kill is still there
// after, whole, among the fifty the history keeps. The moment is one of the copier's own
// CPU time, so a busy machine that slows it leaves it the same progress before each kill.
// The work follows the machine: past 30 s it stops as soon as it has pushed entries out of
// the fifty with several kills on the way.
TEST(ClipboardKills, AKillAtAnyMomentLosesNoSavedEntry)
{
    test::TempHome home;
    const QString directory = home.dataHome() + QStringLiteral("/Velta");
    const QByteArray key(32, '\x42');
    QStringList saved; // entry ids, oldest first
    QRandomGenerator random(20261217);
    int kills = 0;
    QElapsedTimer spent;
    spent.start();
    const qsizetype enough = ClipboardStore::historyLength + 5;
    auto done = [&] {
        return saved.size() >= 200 || (spent.elapsed() > 30000 && saved.size() >= enough && kills >= 5);
    };
    while (!done()) {
        QProcess copier;
        copier.start(QStringLiteral(VELTA_CLIPBOARD_COPIER),
                     {directory, QString::fromLatin1(key.toHex()), QString::number(saved.size()), QString::number(200 - saved.size())});
        ASSERT_TRUE(copier.waitForStarted());
        const int lifetime = int(random.bounded(60, 600));
        bool finished = false;
        // A copier that waits (on the disk of a busy machine) gains no CPU time: it is
        // killed where it waits once it has had ten seconds, a moment as good as any.
        QElapsedTimer alive;
        alive.start();
        for (;;) {
            if (copier.waitForFinished(5)) {
                finished = true;
                break;
            }
            const qint64 used = clipboardKillsCpuMs(copier.processId());
            if (used < 0 || used >= lifetime || alive.elapsed() > 10000)
                break;
        }
        if (!finished) {
            test::signalChild(copier, SIGKILL);
            copier.waitForFinished();
            ++kills;
        }
        for (const QByteArray &line : copier.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.size() == 3 && words.at(0) == "saved")
                saved.append(QString::fromLatin1(words.at(2)));
        }
        // Every entry reported saved opens from the folder, unless fifty newer ones (some
        // saved but not yet reported when the kill came) pushed it out.
        const QDir folder(directory + QStringLiteral("/clipboard"));
        const qsizetype onDisk = folder.entryList({QStringLiteral("*.entry")}, QDir::Files).size();
        bool agedOut = false;
        for (qsizetype i = saved.size() - 1; i >= 0; --i) {
            SCOPED_TRACE(saved.at(i).toStdString());
            QFile entry(folder.filePath(saved.at(i) + QStringLiteral(".entry")));
            if (!entry.open(QIODevice::ReadOnly)) {
                ASSERT_GE(onDisk, ClipboardStore::historyLength) << "a saved entry was lost after " << kills << " kills";
                agedOut = true;
                continue;
            }
            ASSERT_FALSE(agedOut) << "an entry was lost while an older one stayed, after " << kills << " kills";
            QFile image(folder.filePath(saved.at(i) + QStringLiteral(".png")));
            ASSERT_TRUE(image.open(QIODevice::ReadOnly));
            const auto meta = ClipboardVault::openWith(key, entry.readAll());
            ASSERT_TRUE(meta && ClipEntry::decodeOne(*meta));
            const auto png = ClipboardVault::openWith(key, image.readAll());
            ASSERT_TRUE(png);
            EXPECT_FALSE(QImage::fromData(*png, "PNG").isNull());
        }
        ASSERT_LT(kills, 400) << "the copier makes no progress";
    }
    EXPECT_GE(kills, 5) << "the copier was hardly ever killed: the test proves little";
    std::printf("%d kills during %lld image copies in %lld ms\n", kills, static_cast<long long>(saved.size()),
                static_cast<long long>(spent.elapsed()));
}

// The whole history is bound in bytes: entries whose images weigh 20 MB each (as their
// entries say) keep the newest three, and the files of the others go.
TEST_F(ClipboardStoreTest, TheHistoryIsBoundInBytes)
{
    secrets.setKey(QByteArray(32, 'b'));
    QDir().mkpath(folder());
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch(), Qt::UTC);
    QList<QUuid> ids;
    for (int i = 0; i < 5; ++i) {
        ClipEntry entry{QUuid::createUuid(), now.addSecs(-i), ClipEntry::Content::ofImage(QByteArray("\x89PNG", 4) + QByteArray::number(i)), std::nullopt};
        entry.content.imageSize = 20 << 20;
        ids.append(entry.id);
        const QString stem = folder() + u'/' + entry.id.toString(QUuid::WithoutBraces).toUpper();
        for (const auto &[suffix, plain] : {std::pair{QStringLiteral(".png"), entry.content.image},
                                            std::pair{QStringLiteral(".entry"), ClipEntry::encodeOne(entry)}}) {
            QFile f(stem + suffix);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(ClipboardVault::sealWith(secrets.key(), plain).box);
        }
    }
    auto store = started();
    ASSERT_EQ(store->entries().size(), 3);
    EXPECT_EQ(store->entries().first().id, ids.first());
    EXPECT_EQ(store->entries().last().id, ids.at(2));
    EXPECT_EQ(folderFiles().size(), 6) << "the dropped entries' files stay";
}

// The wipe's deletion of the key waits for a prompt nobody answers: the disk thread goes
// on (a clear after it is done), copies wait in memory, and once the key is gone they are
// sealed with a new one.
TEST_F(ClipboardStoreTest, AKeyDeletionWaitingOnAPromptHoldsNoDiskWork)
{
    auto store = started();
    copyText(*store, QStringLiteral("antes"));
    const QByteArray old = secrets.key();
    secrets.removalWaits = true;
    std::optional<SecretResult> removed;
    store->removeKey([&](const SecretResult &result) { removed = result; });
    // Copies are taken at once; waiting for the store would wait for the deletion too.
    auto copyNow = [&](const QString &text) {
        board.setText(text);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();
    };
    copyNow(QStringLiteral("mientras"));
    ASSERT_TRUE(test::waitUntil([&] { return bool(secrets.removalStarted); }, 5000));
    store->clear();
    copyNow(QStringLiteral("después"));
    EXPECT_TRUE(test::waitUntil([&] { return folderFiles().isEmpty(); }, 3000)) << "the clear waited for the prompt";
    EXPECT_EQ(texts(*store), QStringList{QStringLiteral("después")});
    EXPECT_FALSE(removed);
    secrets.removalWaits = false;
    ASSERT_TRUE(test::waitUntil([&] { return removed.has_value(); }, 5000));
    EXPECT_TRUE(removed->ok);
    store->waitForDisk();
    EXPECT_EQ(secrets.key().size(), 32);
    EXPECT_NE(secrets.key(), old);
    ASSERT_EQ(onDisk().size(), 1);
    EXPECT_EQ(onDisk().first().content.text, QStringLiteral("después"));
}
