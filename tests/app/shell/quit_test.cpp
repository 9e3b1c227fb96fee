// The velta program itself, ended by a signal the way a desktop session ends it at logout.
#include "clipboard/clip_entry.h"
#include "child_signal.h"
#include "clipboard/clipboard_vault.h"
#include "portal/portal_receiver.h"
#include "private_bus.h"
#include "private_keyring.h"
#include "temp_home.h"
#include "wait.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QDeadlineTimer>
#include <QMap>
#include <QRegularExpression>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velta {
namespace {

// The port the receiver of `velta` listens on, from its own report. A first try to
// publish the server fails here (there is no DNS-SD daemon), and its listener is closed, so
// the port is not known before that report.
std::optional<quint16> transferPort(QProcess &velta, QByteArray &log)
{
    log += velta.readAllStandardError();
    static const QRegularExpression listening(QStringLiteral("listening unpublished on port (\\d+)"));
    const QRegularExpressionMatch match = listening.match(QString::fromUtf8(log));
    if (!match.hasMatch())
        return std::nullopt;
    return quint16(match.captured(1).toUInt());
}

// The server's private folders of partial files, wherever under `root` they are.
QStringList partialFolders(const QString &root)
{
    QStringList found;
    QDirIterator it(root, {QStringLiteral(".velta-portal-*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

bool holdsAFile(const QString &folder)
{
    return !QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty();
}

// The program on the test's X server, in a home of its own with a private bus.
class QuitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            if (qEnvironmentVariableIsSet("VELTA_TEST_SERVICES"))
                FAIL() << "scripts/test started an X server, but DISPLAY is not set";
            GTEST_SKIP() << "needs an X server (DISPLAY)";
        }
        ASSERT_TRUE(bus.isRunning());
        // The program's whole D-Bus world is this bus: no session service of the machine,
        // and no DNS-SD daemon, so nothing is announced on a network.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus.address());
    }

    test::TempHome home;
    test::PrivateBus bus;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
};

TEST_F(QuitTest, ASignalToQuitEndsTheReceiverAndTakesItsPartialFilesAlong)
{

    // A keyring of its own, unlocked, holding the transfer key.
    test::PrivateKeyring keyring(bus);
    ASSERT_TRUE(keyring.isRunning());
    const QByteArray key(PortalReceiver::keyLength, '\x5a');
    QProcess store;
    store.setProcessEnvironment(environment);
    store.start(QStringLiteral(VELTA_SECRET_PROBE),
                {QStringLiteral("write"), QString::fromLatin1(PortalReceiver::keyService),
                 QString::fromLatin1(PortalReceiver::keyAccount), QString::fromLatin1(key.toHex())});
    ASSERT_TRUE(store.waitForFinished(30000));
    ASSERT_EQ(store.readAllStandardOutput().trimmed(), QByteArray("ok"));
    const QString keyFile = home.path() + QStringLiteral("/phone.key");
    {
        QFile file(keyFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(key.toBase64() + '\n');
    }
    const QString big = home.path() + QStringLiteral("/grande.bin");
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(1) << 30));
    }
    QDir().mkpath(home.downloads());

    // A logout sends SIGTERM; a terminal sends SIGINT or SIGHUP.
    const std::vector<std::pair<int, bool>> cases = {{SIGTERM, true}, {SIGINT, false}, {SIGHUP, false}};
    for (const auto &[signal, midTransfer] : cases) {
        SCOPED_TRACE(strsignal(signal));
        QProcess velta;
        QProcessEnvironment veltaEnvironment = environment;
        veltaEnvironment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        velta.setProcessEnvironment(veltaEnvironment);
        velta.start(QStringLiteral(VELTA_PROGRAM), QStringList());
        ASSERT_TRUE(velta.waitForStarted());
        QByteArray log;
        std::optional<quint16> port;
        EXPECT_TRUE(test::waitUntil([&] { return (port = transferPort(velta, log)).has_value(); }, 30000)) << log.constData();
        EXPECT_EQ(partialFolders(home.downloads()).size(), 1);

        // A transfer frozen on its way: its partial file sits in the server's folder.
        QProcess sender;
        sender.setProcessChannelMode(QProcess::MergedChannels);
        if (port && midTransfer) {
            sender.start(QStringLiteral(VELTA_SEND),
                         {QStringLiteral("enviar"), QStringLiteral("--clave"), keyFile, QStringLiteral("--archivo"), big,
                          QStringLiteral("--a"), QStringLiteral("127.0.0.1:%1").arg(*port)});
            EXPECT_TRUE(test::waitUntil(
                [&] {
                    // The server may have made its folder afresh inside the receive folder.
                    const QStringList folders = partialFolders(home.downloads());
                    return std::any_of(folders.cbegin(), folders.cend(), holdsAFile);
                },
                // The sender under ASan on a busy machine: its handshake alone may take seconds.
                60000))
                << sender.readAll().constData();
            test::signalChild(sender, SIGSTOP);
        }

        ASSERT_GT(velta.processId(), 0);
        test::signalChild(velta, signal);
        const bool ended = velta.waitForFinished(20000);
        sender.kill();
        sender.waitForFinished();
        ASSERT_TRUE(ended);
        log += velta.readAllStandardError();
        EXPECT_EQ(velta.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(velta.exitCode(), 0) << log.constData();
        EXPECT_EQ(partialFolders(home.downloads()).join(u' ').toStdString(), "");
        EXPECT_FALSE(QFile::exists(home.downloads() + QStringLiteral("/Velta Portal/grande.bin")));
    }
}

// The animated wallpaper's drawing loop runs on Qt's pool, which the application waits
// for as it ends: quitting must end the loop, though the wallpaper's views live on.
TEST_F(QuitTest, AnAnimatedWallpaperDoesNotHoldTheQuitBack)
{
    ASSERT_TRUE(QDir().mkpath(home.configHome() + QStringLiteral("/velta")));
    {
        QFile defaults(home.configHome() + QStringLiteral("/velta/defaults.json"));
        ASSERT_TRUE(defaults.open(QIODevice::WriteOnly));
        defaults.write(R"({"animatedWallpaper": "marmol", "animatedWallpaperActive": true})");
    }
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess velta;
    velta.setProcessEnvironment(environment);
    velta.start(QStringLiteral(VELTA_PROGRAM), QStringList());
    ASSERT_TRUE(velta.waitForStarted());
    // Long enough for the wallpaper to be up and drawing.
    ASSERT_FALSE(velta.waitForFinished(3000)) << velta.readAllStandardError().constData();
    test::signalChild(velta, SIGTERM);
    const bool ended = velta.waitForFinished(20000);
    if (!ended) {
        velta.kill();
        velta.waitForFinished();
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(velta.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(velta.exitCode(), 0) << velta.readAllStandardError().constData();
}

// The secret struct of the keyring's own unlocking call.
struct KeyringPassword {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

QDBusArgument &operator<<(QDBusArgument &arg, const KeyringPassword &s)
{
    arg.beginStructure();
    arg << s.session << s.parameters << s.value << s.contentType;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, KeyringPassword &s)
{
    arg.beginStructure();
    arg >> s.session >> s.parameters >> s.value >> s.contentType;
    arg.endStructure();
    return arg;
}

} // namespace
} // namespace velta

Q_DECLARE_METATYPE(velta::KeyringPassword)

namespace velta {
namespace {

// A keyring on a bus of its own with gcr's prompter to start on demand (on an X server of
// its own), and the keyring's own calls to lock and unlock "login" as another program would.
class PromptingKeyring {
public:
    PromptingKeyring()
        : bus(prompter.serviceDir())
        , keyring(bus, QByteArrayLiteral("velta-test"))
    {
    }
    QDBusMessage call(const QString &interface, const QString &method, const QVariantList &args)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                        QStringLiteral("/org/freedesktop/secrets"), interface, method);
        m.setArguments(args);
        return bus.connection().call(m, QDBus::Block, 20000);
    }
    bool lock()
    {
        return call(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"),
                    {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(login)})})
                   .type() == QDBusMessage::ReplyMessage;
    }
    bool unlockElsewhere()
    {
        qDBusRegisterMetaType<KeyringPassword>();
        const QDBusMessage opened = call(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("OpenSession"),
                                         {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
        if (opened.arguments().size() != 2)
            return false;
        const KeyringPassword password{opened.arguments().at(1).value<QDBusObjectPath>(), {}, "velta-test", QStringLiteral("text/plain")};
        return call(QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"), QStringLiteral("UnlockWithMasterPassword"),
                    {QVariant::fromValue(QDBusObjectPath(login)), QVariant::fromValue(password)})
                   .type() == QDBusMessage::ReplyMessage;
    }

    const QString login = QStringLiteral("/org/freedesktop/secrets/collection/login");
    test::PrivatePrompter prompter;
    test::PrivateBus bus;
    test::PrivateKeyring keyring;
};

// Another program copies `text` on `display` and serves it until the next copy. The
// history starts watching the clipboard only once its island is up, which nothing shows
// from outside: the text is copied again until Velta has read it (xclip counts the reads).
struct EndXclip {
    void operator()(QProcess *xclip) const
    {
        xclip->kill();
        xclip->waitForFinished(5000);
        delete xclip;
    }
};
using Xclip = std::unique_ptr<QProcess, EndXclip>;

Xclip copyUntilRead(const QString &display, const QByteArray &text)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        Xclip xclip(new QProcess);
        xclip->setProcessEnvironment(env);
        xclip->setProcessChannelMode(QProcess::MergedChannels);
        xclip->start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-i"),
                                               QStringLiteral("-verbose")});
        xclip->waitForStarted();
        xclip->write(text);
        xclip->closeWriteChannel();
        QByteArray said;
        if (test::waitUntil(
                [&] {
                    said += xclip->readAll();
                    return said.contains("request number 2");
                },
                3000))
            return xclip;
    }
    ADD_FAILURE() << "Velta never read the copy " << text.constData();
    return nullptr;
}

// The texts of the sealed history on disk, newest first, opened with the key the keyring holds.
QStringList sealedTexts(const QString &folder, const QString &busAddress)
{
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(VELTA_SECRET_PROBE), {QStringLiteral("read"), QStringLiteral("com.orvid.velta.clipboard"), QStringLiteral("key")});
    probe.waitForFinished(30000);
    const QByteArray answer = probe.readAllStandardOutput().trimmed();
    if (!answer.startsWith("found:"))
        return {QStringLiteral("<no key: %1>").arg(QString::fromUtf8(answer))};
    const QByteArray key = QByteArray::fromHex(answer.mid(6));
    QList<ClipEntry> entries;
    const QDir dir(folder);
    for (const QString &name : dir.entryList({QStringLiteral("*.entry")}, QDir::Files)) {
        QFile f(dir.filePath(name));
        const auto plain = f.open(QIODevice::ReadOnly) ? ClipboardVault::openWith(key, f.readAll()) : std::nullopt;
        if (!plain)
            return {QStringLiteral("<does not open>")};
        if (auto entry = ClipEntry::decodeOne(*plain))
            entries.append(*entry);
    }
    std::sort(entries.begin(), entries.end(), [](const ClipEntry &a, const ClipEntry &b) { return a.date > b.date; });
    QStringList out;
    for (const ClipEntry &e : entries)
        out << e.content.text;
    return out;
}

// Tried as a person would with the keyring locked: its prompt is left open, copies keep
// coming, SIGTERM quits at once (losing only what was in memory, with a log line), and
// once another program unlocks the keyring every copy made meanwhile is sealed.
TEST(QuitWithAPrompt, ALockedKeyringHoldsNeitherTheCopiesNorTheQuit)
{
    test::TempHome home;
    PromptingKeyring keyring;
    ASSERT_TRUE(keyring.prompter.isRunning());
    ASSERT_TRUE(keyring.bus.isRunning());
    ASSERT_TRUE(keyring.keyring.isRunning());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), keyring.bus.address());
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), keyring.bus.address());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Each copy the history takes is logged, so the test knows when the store holds it.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("velta.clipboard.debug=true"));
    // The program, its copies and the prompt on an X server of their own: the shared
    // one's clipboard belongs to other tests.
    environment.insert(QStringLiteral("DISPLAY"), keyring.prompter.display());
    const QString file = home.dataHome() + QStringLiteral("/Velta/clipboard");
    // Every file of the history, by name.
    auto files = [&] {
        QMap<QString, QByteArray> out;
        const QDir dir(file);
        for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden)) {
            QFile f(dir.filePath(name));
            out.insert(name, f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
        }
        return out;
    };
    Xclip owner;

    auto launch = [&] {
        auto velta = std::make_unique<QProcess>();
        velta->setProcessEnvironment(environment);
        velta->start(QStringLiteral(VELTA_PROGRAM), QStringList());
        EXPECT_TRUE(velta->waitForStarted());
        return velta;
    };
    // What the program logged so far, gathered in `log`.
    auto logged = [](QProcess &velta, QByteArray &log) -> const QByteArray & {
        log += velta.readAllStandardError();
        return log;
    };
    // Copies `text` and waits until the program's history holds it, not only until the
    // program has read it from xclip: the store takes it a few events later.
    auto copyHeld = [&](QProcess &velta, QByteArray &log, const QByteArray &text) {
        const qsizetype before = logged(velta, log).count("a copy is held");
        owner = copyUntilRead(keyring.prompter.display(), text);
        EXPECT_TRUE(test::waitUntil([&] { return logged(velta, log).count("a copy is held") > before; }, 20000))
            << "the history never took " << text.constData();
    };
    // Ends it with SIGTERM; its whole log.
    auto terminate = [&](QProcess &velta, QByteArray log = {}) {
        QElapsedTimer clock;
        clock.start();
        test::signalChild(velta, SIGTERM);
        const bool ended = velta.waitForFinished(10000);
        std::printf("SIGTERM to exit: %lld ms\n", static_cast<long long>(clock.elapsed()));
        if (!ended) {
            velta.kill();
            velta.waitForFinished();
        }
        EXPECT_TRUE(ended) << "SIGTERM did not quit";
        EXPECT_EQ(velta.exitCode(), 0);
        return logged(velta, log);
    };

    // A first run with the keyring open makes the key and saves a copy.
    {
        auto velta = launch();
        QByteArray log;
        copyHeld(*velta, log, "antes");
        EXPECT_TRUE(test::waitUntil([&] { return sealedTexts(file, keyring.bus.address()) == QStringList{QStringLiteral("antes")}; }, 20000))
            << sealedTexts(file, keyring.bus.address()).join(u',').toStdString();
        terminate(*velta, log);
    }
    ASSERT_TRUE(keyring.lock());
    const QMap<QString, QByteArray> saved = files();
    ASSERT_FALSE(saved.isEmpty());

    // Locked, prompt left open: SIGTERM at once, then after copies.
    for (int copies : {0, 2}) {
        SCOPED_TRACE(copies);
        auto velta = launch();
        EXPECT_TRUE(test::waitUntil([&] { return !keyring.prompter.promptWindow().isEmpty(); }, 20000)) << "no prompt";
        QByteArray log;
        for (int i = 0; i < copies; ++i)
            copyHeld(*velta, log, QByteArray("perdida ") + QByteArray::number(i));
        log = terminate(*velta, log);
        if (copies > 0) {
            EXPECT_TRUE(log.contains("kept in memory are lost")) << log.constData();
        }
        EXPECT_EQ(files(), saved) << "the history on disk changed";
        // gcr's prompter stays for the keyring's prompt, which ends with the asker.
        test::waitUntil([&] { return keyring.prompter.promptWindow().isEmpty(); }, 10000);
    }

    // Locked, prompt left open, copies; another program unlocks: all are sealed.
    auto velta = launch();
    EXPECT_TRUE(test::waitUntil([&] { return !keyring.prompter.promptWindow().isEmpty(); }, 20000)) << "no prompt";
    QByteArray log;
    for (const QByteArray &text : {QByteArray("uno"), QByteArray("dos"), QByteArray("tres")})
        copyHeld(*velta, log, text);
    ASSERT_TRUE(keyring.unlockElsewhere());
    const QStringList expected{QStringLiteral("tres"), QStringLiteral("dos"), QStringLiteral("uno"), QStringLiteral("antes")};
    EXPECT_TRUE(test::waitUntil([&] { return sealedTexts(file, keyring.bus.address()) == expected; }, 20000))
        << sealedTexts(file, keyring.bus.address()).join(u',').toStdString();
    terminate(*velta, log);
    owner.reset();
}

} // namespace
} // namespace velta
