// The velta program itself, ended by a signal the way a desktop session ends it at logout.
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
#include <QRegularExpression>

#include <csignal>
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
                    const QStringList folders = partialFolders(home.downloads());
                    return folders.size() == 1 && holdsAFile(folders.front());
                },
                20000))
                << sender.readAll().constData();
            if (sender.processId() > 0)
                ::kill(pid_t(sender.processId()), SIGSTOP);
        }

        ASSERT_GT(velta.processId(), 0);
        ::kill(pid_t(velta.processId()), signal);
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
    EXPECT_FALSE(velta.waitForFinished(3000));
    ::kill(pid_t(velta.processId()), SIGTERM);
    const bool ended = velta.waitForFinished(20000);
    if (!ended) {
        velta.kill();
        velta.waitForFinished();
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(velta.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(velta.exitCode(), 0) << velta.readAllStandardError().constData();
}

} // namespace
} // namespace velta
