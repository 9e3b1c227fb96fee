/*
 * Exercises the JSON-backed settings store in three ways: what one instance writes and another
 * reads back, what happens to a settings file that cannot be used, and how bursts of changes reach
 * the disk. Most tests write through one JsonFileDefaults and check through a second one on the
 * same path, so an answer cannot come from the first object's own members. The timing test watches
 * the folder with inotify and reads the file directly. The quit tests start the probe program as a
 * separate process, because saving at exit can only be seen once a whole process has ended.
 */
#include "platform/linux/files/json_file_defaults.h"
#include "platform/save_problems.h"

#include "temp_home.h"
#include "qt_messages.h"
#include "wait.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>

#include <cmath>
#include <functional>
#include <sys/stat.h>
#include <vector>
#include <sys/inotify.h>
#include <unistd.h>

using namespace velta;
using velta::test::TempHomeTest;

namespace {

// Gives each test the settings path inside the temporary home. The path has to be the one the
// program works out for itself, since the probe is given no path and its result is looked for
// here; the first test checks that against standardFilePath().
class DefaultsTest : public TempHomeTest {
protected:
    QString file() const { return home.configHome() + QStringLiteral("/velta/defaults.json"); }
};

} // namespace

TEST_F(DefaultsTest, EveryKindReadsBackAsItsOwnKindInANewInstance)
{
    {
        JsonFileDefaults d(file());
        d.set(QStringLiteral("bool"), true);
        d.set(QStringLiteral("text"), QStringLiteral("true"));
        d.set(QStringLiteral("int"), 5);
        d.set(QStringLiteral("double"), 5.5);
        d.set(QStringLiteral("textNumber"), QStringLiteral("5"));
        // The length is passed because the first byte is NUL: without it the literal would count
        // as empty. The 0xff byte is not valid UTF-8, so the bytes cannot survive as plain JSON
        // text.
        d.set(QStringLiteral("data"), QByteArray("\x00\xff{}", 4));
        d.set(QStringLiteral("array"), QVariantList{QByteArray("a"), QByteArray("b")});
        d.set(QStringLiteral("map"), QVariantMap{{QStringLiteral("k"), false}});
        // JSON has no number for NaN, so this one checks that the store has its own way to keep it
        // as a number.
        d.set(QStringLiteral("nan"), std::nan(""));
    }
    EXPECT_EQ(JsonFileDefaults::standardFilePath(), file());
    JsonFileDefaults d(file());

    EXPECT_EQ(d.boolValue(QStringLiteral("bool")), true);
    // Kinds are not converted into each other: the text "true" is no bool, a bool is no number and
    // the text "5" is no integer.
    EXPECT_EQ(d.boolValue(QStringLiteral("text")), std::nullopt);
    EXPECT_EQ(d.string(QStringLiteral("text")), QStringLiteral("true"));
    EXPECT_EQ(d.string(QStringLiteral("bool")), std::nullopt);
    EXPECT_EQ(d.number(QStringLiteral("bool")), std::nullopt);

    EXPECT_EQ(d.integer(QStringLiteral("int")), 5);
    EXPECT_EQ(d.number(QStringLiteral("double")), 5.5);
    // 5.5 has a fraction, so it is refused as an integer rather than cut to 5.
    EXPECT_EQ(d.integer(QStringLiteral("double")), std::nullopt);
    EXPECT_EQ(d.integer(QStringLiteral("textNumber")), std::nullopt);
    EXPECT_EQ(d.boolValue(QStringLiteral("int")), std::nullopt);

    EXPECT_EQ(d.data(QStringLiteral("data")), QByteArray("\x00\xff{}", 4));
    EXPECT_EQ(d.string(QStringLiteral("data")), std::nullopt);
    EXPECT_EQ(d.array(QStringLiteral("array")), (QVariantList{QByteArray("a"), QByteArray("b")}));
    // The type is checked, not the value: toBool() would also give false for a 0 or for a missing
    // key.
    EXPECT_EQ(d.object(QStringLiteral("map")).toMap().value(QStringLiteral("k")).typeId(), QMetaType::Bool);
    ASSERT_TRUE(d.number(QStringLiteral("nan")).has_value());
    // NaN compares unequal to itself, so EXPECT_EQ could not pass here.
    EXPECT_TRUE(std::isnan(*d.number(QStringLiteral("nan"))));
}

TEST_F(DefaultsTest, RegisteredDefaultsAnswerOnlyWhenNothingIsStoredAndAreNeverWritten)
{
    JsonFileDefaults d(file());
    d.registerDefaults({{QStringLiteral("restScreen.minutes"), 2}, {QStringLiteral("restScreen.enabled"), true}});
    EXPECT_EQ(d.integer(QStringLiteral("restScreen.minutes")), 2);
    EXPECT_FALSE(d.object(QStringLiteral("absent")).isValid());

    d.set(QStringLiteral("restScreen.minutes"), 7);
    EXPECT_EQ(d.integer(QStringLiteral("restScreen.minutes")), 7);
    d.remove(QStringLiteral("restScreen.minutes"));
    // Removing the stored 7 uncovers the registered 2 again; removal does not leave the key
    // without an answer.
    EXPECT_EQ(d.integer(QStringLiteral("restScreen.minutes")), 2);

    // Storing an unrelated key makes the store save while defaults are registered. Had they been
    // copied into the stored values, the fresh instance, which registers none, would find them.
    d.set(QStringLiteral("other"), 1);
    JsonFileDefaults fresh(file());
    EXPECT_FALSE(fresh.object(QStringLiteral("restScreen.enabled")).isValid());
    EXPECT_FALSE(fresh.object(QStringLiteral("restScreen.minutes")).isValid());
    EXPECT_EQ(fresh.integer(QStringLiteral("other")), 1);
}

TEST_F(DefaultsTest, JsonValuesAreDataHoldingTheDocument)
{
    JsonFileDefaults d(file());
    QJsonDocument doc(QJsonObject{{QStringLiteral("keyCode"), 49}, {QStringLiteral("modifiers"), 2048}});
    d.setJson(QStringLiteral("globalShortcut"), doc);
    EXPECT_TRUE(d.data(QStringLiteral("globalShortcut")).has_value());
    EXPECT_EQ(JsonFileDefaults(file()).json(QStringLiteral("globalShortcut")), doc);

    // Two ways to get no document: bytes that do not parse, and text that would parse but was
    // stored as a string instead of data.
    d.set(QStringLiteral("broken"), QByteArray("{not json"));
    EXPECT_EQ(d.json(QStringLiteral("broken")), std::nullopt);
    d.set(QStringLiteral("text"), QStringLiteral("{}"));
    EXPECT_EQ(d.json(QStringLiteral("text")), std::nullopt);
}

TEST_F(DefaultsTest, UnsupportedValuesAreRefusedAndLeaveTheStoreAlone)
{
    // Declared before the calls that warn, so that it is in place when the messages arrive.
    test::ExpectedQtWarning refused(QStringLiteral("refused a value of type"));
    JsonFileDefaults d(file());
    d.set(QStringLiteral("k"), QStringLiteral("kept"));
    d.set(QStringLiteral("k"), QColor(Qt::red));
    // The 1 could be stored, but one unsupported element refuses the whole list; no shortened list
    // is left under the key.
    d.set(QStringLiteral("list"), QVariantList{1, QColor(Qt::red)});
    EXPECT_EQ(d.string(QStringLiteral("k")), QStringLiteral("kept"));
    EXPECT_FALSE(d.object(QStringLiteral("list")).isValid());
}

TEST_F(DefaultsTest, ADamagedFileIsSetAsideNotOverwritten)
{
    QDir().mkpath(home.configHome() + QStringLiteral("/velta"));
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"shadow\": tru");
    // Closing flushes QFile's buffer; the store would otherwise find an empty file instead of one
    // cut off in the middle of "true".
    f.close();
    test::ExpectedQtWarning setAside(QStringLiteral("settings file set aside as"));

    JsonFileDefaults d(file());
    EXPECT_FALSE(d.object(QStringLiteral("shadow")).isValid());
    d.set(QStringLiteral("shadow"), false);

    QFile aside(file() + QStringLiteral(".damaged"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), QByteArray("{\"shadow\": tru"));
    EXPECT_EQ(JsonFileDefaults(file()).boolValue(QStringLiteral("shadow")), false);
}

// A settings file that is not a regular file, or too large, would hang or flood the start:
// each is set aside with a line in the log, the defaults answer, and the next save makes a
// new regular file.
TEST_F(DefaultsTest, ASettingsFileThatIsNoRegularFileOrTooLargeIsSetAsideAndDefaultsAnswer)
{
    // One kind of unusable file: make puts it at the given path, whose folder already exists, and
    // warning is a piece of the log line expected for it.
    struct Case {
        const char *name;
        std::function<void(const QString &)> make;
        const char *warning;
    };
    const std::vector<Case> cases = {
        {"link to /dev/zero", [](const QString &f) { QFile::link(QStringLiteral("/dev/zero"), f); }, "a device"},
        {"FIFO nobody writes", [](const QString &f) { ::mkfifo(QFile::encodeName(f).constData(), 0600); }, "a FIFO"},
        {"folder", [](const QString &f) { QDir().mkpath(f); }, "a folder"},
        {"huge file",
         [](const QString &f) {
             QFile big(f);
             big.open(QIODevice::WriteOnly);
             big.write("{\"shadow\": false, \"pad\": \"");
             // One byte past the limit, reached by extending the file so the test need not write
             // all that content itself.
             big.resize(JsonFileDefaults::maxFileBytes + 1);
         },
         "more than the"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir().mkpath(home.configHome() + QStringLiteral("/velta"));
        c.make(file());
        // exists() follows links and reports a dangling one as absent, so isSymLink() is asked
        // too. The same pair below proves that the name itself is free again.
        ASSERT_TRUE(QFileInfo(file()).exists() || QFileInfo(file()).isSymLink());
        {
            test::ExpectedQtWarning setAside(QString::fromLatin1(c.warning));
            JsonFileDefaults d(file());
            EXPECT_FALSE(d.object(QStringLiteral("shadow")).isValid());
            EXPECT_FALSE(QFileInfo(file()).exists() || QFileInfo(file()).isSymLink());
            // Taking the notice also clears it, so each case has to produce its own.
            EXPECT_FALSE(SaveProblems::shared().takeSetAsideNotice().isEmpty());
            d.set(QStringLiteral("shadow"), true);
        }
        EXPECT_TRUE(QFileInfo(file()).isFile() && !QFileInfo(file()).isSymLink());
        EXPECT_EQ(JsonFileDefaults(file()).boolValue(QStringLiteral("shadow")), true);
        // Clean for the next case: the file and whatever was set aside.
        QDir folder(home.configHome() + QStringLiteral("/velta"));
        folder.removeRecursively();
    }
}

// One byte that is not UTF-8, in a value Velta knows or in one it does not, costs only the
// string that holds it: every other setting stays, the file as it was is kept beside, and
// the settings window is told once.
TEST_F(DefaultsTest, BytesThatAreNotUtf8CostOnlyTheirOwnStringAndAreToldOnce)
{
    QDir().mkpath(home.configHome() + QStringLiteral("/velta"));
    // 0xff can't occur in UTF-8, 0xc3 opens a two-byte sequence that the "r" does not complete,
    // and 0xfe stands in a key. The pair 0xc3 0xa9 is a correct "é" and must come through
    // unchanged.
    const QByteArray original("{\"shadow\": false, \"unknown\": \"x\xffy\", \"glassStyle\": \"da\xc3rk\",\n"
                              " \"cornerRadius\": 30, \"accent\": \"caf\xc3\xa9\", \"\xfe\": true}");
    {
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(original);
    }
    test::ExpectedQtWarning setAside(QStringLiteral("not UTF-8"));
    {
        JsonFileDefaults d(file());
        EXPECT_EQ(d.boolValue(QStringLiteral("shadow")), false);
        EXPECT_EQ(d.integer(QStringLiteral("cornerRadius")), 30);
        EXPECT_EQ(d.string(QStringLiteral("accent")), QStringLiteral("caf\u00e9"));
        EXPECT_EQ(d.string(QStringLiteral("unknown")), QStringLiteral("x\ufffdy"));
        // Only the stray 0xc3 becomes U+FFFD; the "r" after it is kept, not swallowed as its
        // second byte.
        EXPECT_EQ(d.string(QStringLiteral("glassStyle")), QStringLiteral("da\ufffdrk"));
    }
    QFile aside(file() + QStringLiteral(".damaged"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), original);
    // What was read landed as a readable file: a new start reads it without setting aside.
    JsonFileDefaults again(file());
    EXPECT_EQ(again.integer(QStringLiteral("cornerRadius")), 30);
    // A second setting aside would need another name, as ".damaged" is already taken.
    EXPECT_FALSE(QFileInfo::exists(file() + QStringLiteral(".damaged-2")));
    const QString notice = SaveProblems::shared().takeSetAsideNotice();
    EXPECT_TRUE(notice.contains(QStringLiteral("defaults.json.damaged"))) << notice.toStdString();
    EXPECT_TRUE(SaveProblems::shared().takeSetAsideNotice().isEmpty());
}

namespace {

// Counts the times the settings file was replaced: each atomic write ends in a rename
// or a link of the finished file to its name.
class FileReplacements {
public:
    // Watches the folder, because a watch on the file would stay with the old inode once it is
    // replaced. The folder must exist before the watch is added, and the object must be made
    // before the store whose writes it counts.
    explicit FileReplacements(const QString &file)
        : m_name(QFileInfo(file).fileName().toUtf8())
    {
        QDir().mkpath(QFileInfo(file).absolutePath());
        // Non-blocking, so that count() can read until nothing is left instead of waiting for
        // another event.
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(m_fd, QFile::encodeName(QFileInfo(file).absolutePath()).constData(), IN_MOVED_TO | IN_CREATE);
    }
    ~FileReplacements() { ::close(m_fd); }

    // Drains the waiting events and returns the total since construction, not since the last call,
    // so calling it twice in a row is harmless.
    int count()
    {
        // Aligned for inotify_event, since the records are read in place through a cast.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return m_count;
            for (char *p = buffer; p < buffer + n;) {
                auto *event = reinterpret_cast<inotify_event *>(p);
                // The kernel pads names with NULs; building the QByteArray from a C string stops
                // at the first one. Events for other names in the folder, such as a temporary
                // file, are not counted.
                if (event->len && QByteArray(event->name) == m_name)
                    ++m_count;
                // Records vary in length: a fixed header, then len bytes of padded name.
                p += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    QByteArray m_name;
    int m_fd = -1;
    int m_count = 0;
};

// Reads the file without the store, which could answer with a change not yet saved. A missing
// file, broken JSON and a value that is no number all give nullopt, so callers can poll it.
std::optional<double> radiusOnDisk(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonValue v = QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("cornerRadius"));
    return v.isDouble() ? std::optional<double>(v.toDouble()) : std::nullopt;
}

} // namespace

TEST_F(DefaultsTest, ABurstOfChangesIsWrittenAFewTimesAndEndsOnTheLastValue)
{
    FileReplacements replacements(file());
    JsonFileDefaults d(file());
    QElapsedTimer burst;
    burst.start();
    for (int i = 0; i < 1000; ++i) {
        d.set(QStringLiteral("cornerRadius"), double(i));
        QCoreApplication::processEvents(); // as between the moves of a dragged slider
    }
    // At most one write per delay while the burst lasts (a loaded machine makes it last
    // longer), and the last one after it.
    qint64 allowed = burst.elapsed() / JsonFileDefaults::saveDelayMs + 2;
    ASSERT_TRUE(test::waitUntil([&] { return radiusOnDisk(file()) == 999.0; }));
    EXPECT_GE(replacements.count(), 1);
    EXPECT_LE(replacements.count(), allowed);

    // A new reader in this process sees what was just set, before the delay ran out.
    d.set(QStringLiteral("cornerRadius"), 12.0);
    EXPECT_EQ(JsonFileDefaults(file()).number(QStringLiteral("cornerRadius")), 12.0);
}

// A change that cannot be saved (here the settings' folder is a file; a full disk does the
// same) is tried once more at quit; that try fails too, and the program still ends cleanly.
TEST_F(DefaultsTest, AQuitWithAChangeThatCannotBeSavedEndsCleanly)
{
    ASSERT_TRUE(QDir().mkpath(home.configHome()));
    QFile blocker(home.configHome() + QStringLiteral("/velta"));
    // An empty file now holds the name the settings folder needs, so the folder cannot be made.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QProcess probe;
    // Without "quit" the probe stays in its event loop, which gives the delayed save time to run
    // and fail.
    probe.start(QStringLiteral(VELTA_DEFAULTS_PROBE), {QStringLiteral("3")});
    // Told once the save has failed; then the session ends it.
    QByteArray said;
    ASSERT_TRUE(test::waitUntil([&] {
        // Output may come in pieces, so it is gathered across polls and searched as a whole.
        said += probe.readAllStandardError();
        return said.contains("No se pudieron guardar los ajustes");
    })) << said.toStdString();
    probe.terminate();
    ASSERT_TRUE(probe.waitForFinished(30000));
    said += probe.readAllStandardError();
    // A process killed by the signal itself would report CrashExit; NormalExit shows that it was
    // handled and main returned.
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << said.toStdString();
    EXPECT_EQ(probe.exitCode(), 0) << said.toStdString();
    // The words UBSan prints in its reports, which need not change the exit code.
    EXPECT_FALSE(said.contains("runtime error")) << said.toStdString();
}

TEST_F(DefaultsTest, AQuitOrATerminationRightAfterABurstKeepsTheLastValue)
{
    for (bool signalled : {false, true}) {
        SCOPED_TRACE(signalled ? "SIGTERM" : "quit");
        // Otherwise the 999 left by the first round would satisfy the second.
        QFile::remove(file());
        QProcess probe;
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        probe.start(QStringLiteral(VELTA_DEFAULTS_PROBE),
                    signalled ? QStringList{QStringLiteral("1000")} : QStringList{QStringLiteral("1000"), QStringLiteral("quit")});
        // "ready" is printed after the last set(), so the signal cannot cut the burst short.
        ASSERT_TRUE(probe.waitForReadyRead(30000));
        EXPECT_EQ(probe.readLine().trimmed(), QByteArray("ready"));
        if (signalled)
            probe.terminate();
        ASSERT_TRUE(probe.waitForFinished(30000));
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(probe.exitCode(), 0);
        // Checked at once, without polling: the process has ended, so 999, the last of 0 to 999,
        // must already be on disk.
        EXPECT_EQ(radiusOnDisk(file()), 999.0);
    }
}
