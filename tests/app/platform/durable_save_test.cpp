// Saves on a home whose file system fills: each case mounts a small tmpfs in the test
// binary's own mount namespace (ctest starts it under `unshare --mount`).
#include "platform/durable_file.h"
#include "platform/linux/files/json_file_defaults.h"
#include "platform/linux/files/xdg_autostart_login_item.h"
#include "platform/save_problems.h"
#include "qt_messages.h"
#include "temp_home.h"
#include "wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velta;

namespace {

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Files in `folder` that are neither `keep` nor the filler: scratch files left behind.
QStringList leftovers(const QString &folder, const QStringList &keep)
{
    QStringList out;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        if (!keep.contains(name) && name != QStringLiteral("relleno"))
            out << name;
    return out;
}

// A small file system over a folder, that the test fills and empties at will.
class SmallDisk {
public:
    explicit SmallDisk(QString folder)
        : m_folder(std::move(folder))
    {
        QDir().mkpath(m_folder);
        m_mounted = ::mount("tmpfs", QFile::encodeName(m_folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                            "size=512k,mode=0700") == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
    }
    bool isMounted() const { return m_mounted; }
    // Writes a filler until not one more byte fits.
    void fill()
    {
        const int fd = ::open(QFile::encodeName(m_folder + QStringLiteral("/relleno")).constData(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const QByteArray block(4096, 'x');
        while (::write(fd, block.constData(), size_t(block.size())) > 0) {
        }
        while (::write(fd, block.constData(), 1) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }
    void makeRoom() { QFile::remove(m_folder + QStringLiteral("/relleno")); }

private:
    QString m_folder;
    bool m_mounted = false;
};

class FullDisk : public test::TempHomeTest {
protected:
    void SetUp() override
    {
        // Never over the machine's own mounts: only in a namespace apart from the one that
        // started this process.
        struct stat mine {}, init {};
        if (::stat("/proc/self/ns/mnt", &mine) != 0 || ::stat(QByteArray("/proc/" + QByteArray::number(::getppid()) + "/ns/mnt").constData(), &init) != 0 || mine.st_ino == init.st_ino)
            GTEST_SKIP() << "needs a mount namespace of its own: run it through ctest";
    }
};

} // namespace

// Each save on a full disk: it says it failed, the old file stays byte for byte, nothing
// is left beside it, and once there is room again the same save lands.
TEST_F(FullDisk, AFailedSaveKeepsTheOldFileWhole)
{
    const QString config = home.configHome();
    SmallDisk disk(config);
    ASSERT_TRUE(disk.isMounted()) << std::strerror(errno);
    const QByteArray big(64 * 1024, 'n'); // more than the few bytes a full tmpfs still takes

    struct Case {
        const char *name;
        QString path;
        QByteArray old; // null: no file there before
        std::function<bool()> save;
        QByteArray expected; // what the file holds once the save lands
    };
    const QString entryPath = config + QStringLiteral("/autostart/velta.desktop");
    const QString copyPath = config + QStringLiteral("/Notas/nota.m4a");
    const QString source = home.path() + QStringLiteral("/grabacion.m4a");
    put(source, big);
    const QByteArray entryNow = "[Desktop Entry]\nType=Application\nName=Velta\nExec=/usr/bin/velta\nIcon=velta\n"
                                "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
    const Case cases[] = {
        {"file", config + QStringLiteral("/velta/letras/a.lrc"), "[00:01.00]antes\n",
         [&] { return DurableFile::write(config + QStringLiteral("/velta/letras/a.lrc"), big).ok(); }, big},
        {"autostart entry", entryPath, "[Desktop Entry]\nType=Application\nName=Velta\nHidden=true\n",
         [&] { return XdgAutostartLoginItem(entryPath, QStringLiteral("/usr/bin/velta")).setEnabled(true); }, entryNow},
        {"copy", copyPath, QByteArray(), [&] { return DurableFile::copy(source, copyPath).ok(); }, big},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir().mkpath(QFileInfo(c.path).path());
        if (!c.old.isNull())
            put(c.path, c.old);
        disk.fill();
        {
            test::ExpectedQtWarning logged(QStringLiteral("cannot"), test::ExpectedQtWarning::Presence::Allowed);
            EXPECT_FALSE(c.save());
        }
        EXPECT_EQ(contents(c.path), c.old.isNull() ? QByteArray("<missing>") : c.old) << "the old file was replaced";
        EXPECT_EQ(leftovers(QFileInfo(c.path).path(), {QFileInfo(c.path).fileName()}), QStringList());
        disk.makeRoom();
        EXPECT_TRUE(c.save());
        EXPECT_EQ(contents(c.path), c.expected);
    }
    const DurableFile::Result failed = [&] {
        disk.fill();
        return DurableFile::write(config + QStringLiteral("/x"), big);
    }();
    EXPECT_EQ(failed.error, ENOSPC) << failed.message.toStdString();
    disk.makeRoom();
}

// The settings on a full disk: the change stays in memory, the file keeps the last saved
// values, the settings window's line says so, and the change lands by itself once there
// is room (and at the latest at quit).
TEST_F(FullDisk, ASettingThatCannotBeSavedIsKeptToldAndSavedOnceThereIsRoom)
{
    const QString folder = home.configHome() + QStringLiteral("/velta");
    SmallDisk disk(folder);
    ASSERT_TRUE(disk.isMounted()) << std::strerror(errno);
    const QString path = folder + QStringLiteral("/defaults.json");

    struct Case {
        const char *name;
        std::function<void(JsonFileDefaults &)> afterRoom; // how the pending change gets out
    };
    const Case cases[] = {
        {"by the retry", [](JsonFileDefaults &) {}},
        {"at the next change", [](JsonFileDefaults &d) { d.set(QStringLiteral("otra"), true); }},
        {"at quit", [](JsonFileDefaults &) { JsonFileDefaults::flushAll(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        {
            JsonFileDefaults defaults(path);
            defaults.set(QStringLiteral("cornerRadius"), 20.0);
            defaults.flush();
        }
        const QByteArray saved = contents(path);
        ASSERT_TRUE(saved.contains("\"cornerRadius\": 20"));

        JsonFileDefaults defaults(path);
        disk.fill();
        {
            test::ExpectedQtWarning logged(QStringLiteral("cannot save"));
            test::ExpectedQtWarning told(QStringLiteral("No se pudieron guardar los ajustes"),
                                         test::ExpectedQtWarning::Presence::Allowed);
            defaults.set(QStringLiteral("cornerRadius"), 30.0);
            EXPECT_TRUE(test::waitUntil([] { return !SaveProblems::shared().settingsMessage().isEmpty(); }));
        }
        EXPECT_EQ(SaveProblems::shared().settingsMessage(),
                  QStringLiteral("No se pudieron guardar los ajustes: no queda espacio en el disco. Velta lo volverá "
                                 "a intentar; hasta entonces el archivo guardado conserva los anteriores."));
        EXPECT_EQ(contents(path), saved) << "the settings file was touched";
        EXPECT_EQ(leftovers(folder, {QStringLiteral("defaults.json")}), QStringList());
        EXPECT_TRUE(defaults.hasPendingChanges());
        EXPECT_EQ(defaults.number(QStringLiteral("cornerRadius")), 30.0);

        disk.makeRoom();
        c.afterRoom(defaults);
        EXPECT_TRUE(test::waitUntil([&] { return contents(path).contains("\"cornerRadius\": 30"); }, 15000));
        EXPECT_TRUE(test::waitUntil([] { return SaveProblems::shared().settingsMessage().isEmpty(); }));
        EXPECT_FALSE(defaults.hasPendingChanges());
    }
}

// Each damaged settings file found at a start is set aside under a name of its own.
TEST_F(FullDisk, DamagedSettingsFilesAreSetAsideWithoutReplacingEachOther)
{
    const QString path = home.configHome() + QStringLiteral("/velta/defaults.json");
    const QByteArray damaged[] = {"{\"a\": ", "", "[1, 2"};
    for (const QByteArray &bytes : damaged) {
        put(path, bytes);
        test::ExpectedQtWarning logged(QStringLiteral("set aside as"));
        JsonFileDefaults defaults(path);
        EXPECT_FALSE(defaults.object(QStringLiteral("a")).isValid());
    }
    EXPECT_EQ(contents(path + QStringLiteral(".damaged")), damaged[0]);
    EXPECT_EQ(contents(path + QStringLiteral(".damaged-2")), damaged[1]);
    EXPECT_EQ(contents(path + QStringLiteral(".damaged-3")), damaged[2]);

    // One that cannot even be read is kept aside too, never replaced by the next save.
    ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/ilegible")));
    {
        test::ExpectedQtWarning logged(QStringLiteral(": a folder"));
        JsonFileDefaults defaults(path);
        defaults.set(QStringLiteral("a"), true);
    }
    EXPECT_TRUE(QFileInfo(path + QStringLiteral(".damaged-4/ilegible")).isDir());
    EXPECT_EQ(contents(path), QByteArray("{\n    \"a\": true\n}\n"));
}

// Homes a session may hand over: none named (the password database's then), none at
// all (a clear refusal), and one whose name is not UTF-8 (used as its own bytes).
TEST_F(FullDisk, OddHomesAreFoundOrRefusedAndTheirBytesKept)
{
    const struct passwd *me = ::getpwuid(::getuid());
    ASSERT_TRUE(me && me->pw_dir);
    const QString passwordHome = QFile::decodeName(me->pw_dir);
    // The real home stays untouched: a scratch file system over it, in this namespace only.
    SmallDisk scratch(passwordHome);
    ASSERT_TRUE(scratch.isMounted()) << std::strerror(errno);
    const QByteArray odd = QFile::encodeName(home.path()) + "/caf\xe9";
    ASSERT_EQ(::mkdir(odd.constData(), 0700), 0);

    // The probe's environment is this process's own, set byte for byte.
    const auto run = [](const QByteArray &homeValue, const QStringList &asUser = {}) {
        const QByteArray saved = qgetenv("HOME");
        for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            ::unsetenv(name);
        if (!homeValue.isNull())
            ::setenv("HOME", homeValue.constData(), 1);
        QProcess probe;
        QStringList arguments = asUser;
        arguments << QStringLiteral(VELTA_DEFAULTS_PROBE) << QStringLiteral("1") << QStringLiteral("quit");
        probe.start(arguments.takeFirst(), arguments);
        probe.waitForFinished(30000);
        ::setenv("HOME", saved.constData(), 1);
        return std::pair<int, QString>(probe.exitCode(), QString::fromUtf8(probe.readAllStandardError()));
    };
    const auto exists = [](const QByteArray &path) {
        struct stat info {};
        return ::stat(path.constData(), &info) == 0;
    };

    EXPECT_EQ(run({}).first, 0);
    EXPECT_TRUE(exists(QFile::encodeName(passwordHome) + "/.config/velta/defaults.json"));
    EXPECT_FALSE(exists("/.config/velta/defaults.json"));

    const auto [refused, said] =
        run({}, {QStringLiteral("setpriv"), QStringLiteral("--reuid=54321"), QStringLiteral("--regid=54321"),
                 QStringLiteral("--clear-groups")});
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(said.contains(QStringLiteral("Velta no sabe cuál es tu carpeta personal"))) << said.toStdString();

    EXPECT_EQ(run(odd).first, 0);
    EXPECT_TRUE(exists(odd + "/.config/velta/defaults.json"));
    EXPECT_FALSE(exists(QFile::encodeName(home.path()) + "/caf\xef\xbf\xbd")) << "a sibling with U+FFFD";
    ::system(QByteArray("rm -rf '" + odd + "'").constData()); // a name the temporary home cannot spell
}
