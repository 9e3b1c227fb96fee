#include "private_bus.h"
#include "private_keyring.h"
#include "temp_home.h"
#include "wait.h"
#include "x11_display.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// The libraries that only voice notes, calendars, face unlock, the timer's chime, a GNOME
// desktop picture, web requests, the lock's password, download packages and
// the pairing code need, and those of a keyring client the keys no longer go through.
const QStringList featureLibraries = {QStringLiteral("libavformat"), QStringLiteral("libavcodec"),
                                      QStringLiteral("libswresample"), QStringLiteral("libpocketsphinx"),
                                      QStringLiteral("libsphinxbase"), QStringLiteral("libical"),
                                      QStringLiteral("libecal"), QStringLiteral("libedataserver"),
                                      QStringLiteral("libdlib"), QStringLiteral("libgio-2.0"),
                                      QStringLiteral("libgobject-2.0"), QStringLiteral("libsecret-1"),
                                      QStringLiteral("libQt6Multimedia"), QStringLiteral("libpulse"),
                                      QStringLiteral("libsndfile"), QStringLiteral("libQt6Network"),
                                      QStringLiteral("libproxy"), QStringLiteral("libkrb5."),
                                      QStringLiteral("libgssapi_krb5"), QStringLiteral("libk5crypto"),
                                      QStringLiteral("libpam.so"),
                                      QStringLiteral("libaudit"), QStringLiteral("libplist"),
                                      QStringLiteral("libqrencode")};

QStringList mappedLibraries(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QStringList found;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        if (slash >= 0 && line.contains(".so"))
            found << QString::fromUtf8(line.mid(slash));
    }
    found.removeDuplicates();
    return found;
}

// Starts `velta` on `bus` and waits for its island.
bool startVelta(QProcess &velta, const test::PrivateBus &bus)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    velta.setProcessEnvironment(env);
    velta.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    velta.start(QStringLiteral(VELTA_PROGRAM), QStringList{});
    return velta.waitForStarted();
}

bool hasVisibleWindow(qint64 pid)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid)});
    return search.waitForFinished(5000) && search.exitCode() == 0 && !search.readAllStandardOutput().trimmed().isEmpty();
}

// Whether the keyring holds an item with these attributes.
bool keyHeld(test::PrivateBus &bus, const QString &service, const QString &account)
{
    QDBusMessage search = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                                                         QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    qDBusRegisterMetaType<QMap<QString, QString>>();
    search << QVariant::fromValue(QMap<QString, QString>{{QStringLiteral("service"), service}, {QStringLiteral("account"), account}});
    const QDBusMessage reply = bus.connection().call(search, QDBus::Block, 10000);
    return reply.arguments().size() == 2 && !qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)).isEmpty();
}

} // namespace

// The real program, started as a new user starts it (every module on, a session bus
// with an unlocked keyring and without a calendar service), makes its keys, shows its
// island and then rests without having loaded the libraries of voice notes, calendars,
// faces, sound or the desktop picture's settings, nor any keyring library.
TEST(VeltaAtRest, MapsNoLibraryOfAFeatureItHasNotUsed)
{
    VELTA_REQUIRE_X11(); // the program shows its island on the test's X server
    test::TempHome home;
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    test::PrivateKeyring keyring(bus);
    ASSERT_TRUE(keyring.isRunning());
    QProcess velta;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    velta.setProcessEnvironment(env);
    velta.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    velta.start(QStringLiteral(VELTA_PROGRAM), QStringList{});
    ASSERT_TRUE(velta.waitForStarted());
    const qint64 pid = velta.processId();

    ASSERT_TRUE(test::waitUntil(
        [&] {
            QTest::qWait(200);
            return hasVisibleWindow(pid);
        },
        60000))
        << "the island never showed";
    // Start-up work that runs after the window (stores reading their files, the calendar
    // sources opening on their workers) has had its time.
    QTest::qWait(3000);
    ASSERT_EQ(velta.state(), QProcess::Running);

    const QStringList mapped = mappedLibraries(pid);
    ASSERT_TRUE(mapped.filter(QStringLiteral("libQt6Widgets")).size() == 1) << "the maps were read";
    for (const QString &library : featureLibraries)
        EXPECT_TRUE(mapped.filter(library).isEmpty()) << library.toStdString() << " is mapped at rest";
    EXPECT_TRUE(keyHeld(bus, QStringLiteral("com.orvid.velta.portal"), QStringLiteral("transfer-key")))
        << "the transfer key was made in the keyring";

    velta.terminate();
    EXPECT_TRUE(velta.waitForFinished(20000));
}

// With the desktop's calendar service on the bus, started on demand, the resting program
// reads it without any of the service's own client libraries.
TEST(VeltaAtRest, ReadsTheCalendarServiceWithoutItsClientLibraries)
{
    VELTA_REQUIRE_X11(); // the program shows its island on the test's X server
    test::TempHome home;
    const QString services = home.path() + QStringLiteral("/services");
    QDir().mkpath(services);
    for (const char *name : {"Sources5", "Calendar8", "AddressBook10", "UserPrompter0"}) {
        const QString file = QStringLiteral("org.gnome.evolution.dataserver.%1.service").arg(QString::fromLatin1(name));
        if (!QFile::copy(QStringLiteral("/usr/share/dbus-1/services/") + file, services + u'/' + file))
            GTEST_SKIP() << "evolution-data-server is not installed, so its calendar service cannot start";
    }
    test::PrivateBus bus(services);
    ASSERT_TRUE(bus.isRunning());
    QProcess velta;
    ASSERT_TRUE(startVelta(velta, bus));
    const qint64 pid = velta.processId();

    QDBusConnection watcher = bus.connection();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            QTest::qWait(200);
            return watcher.interface()->isServiceRegistered(QStringLiteral("org.gnome.evolution.dataserver.Calendar8")).value()
                   && !mappedLibraries(pid).filter(QStringLiteral("libical")).isEmpty();
        },
        60000))
        << "the calendar was never opened";
    QTest::qWait(3000);
    ASSERT_EQ(velta.state(), QProcess::Running);

    const QStringList mapped = mappedLibraries(pid);
    for (const char *library : {"libecal", "libedataserver", "libcamel", "libical-glib", "libsoup", "libnss3", "libsqlite3",
                                "libxml2", "libgio-2.0", "libgobject-2.0", "libsecret-1"})
        EXPECT_TRUE(mapped.filter(QString::fromLatin1(library)).isEmpty()) << library << " is mapped at rest";

    velta.terminate();
    EXPECT_TRUE(velta.waitForFinished(20000));
}
