#include "private_bus.h"
#include "temp_home.h"
#include "wait.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// The libraries that only voice notes, calendars, face unlock and the timer's chime need.
const QStringList featureLibraries = {QStringLiteral("libavformat"),      QStringLiteral("libavcodec"),
                                      QStringLiteral("libswresample"),    QStringLiteral("libpocketsphinx"),
                                      QStringLiteral("libsphinxbase"),    QStringLiteral("libical"),
                                      QStringLiteral("libecal"),          QStringLiteral("libedataserver"),
                                      QStringLiteral("libdlib"),          QStringLiteral("libQt6Multimedia"),
                                      QStringLiteral("libpulse"),         QStringLiteral("libsndfile")};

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

bool hasVisibleWindow(qint64 pid)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid)});
    return search.waitForFinished(5000) && search.exitCode() == 0 && !search.readAllStandardOutput().trimmed().isEmpty();
}

} // namespace

// The real program, started as a new user starts it (every module on, a session bus
// without a calendar service), shows its island and then rests without having loaded the
// libraries of voice notes, calendars, faces or sound.
TEST(VeltaAtRest, MapsNoLibraryOfAFeatureItHasNotUsed)
{
    test::TempHome home;
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QProcess velta;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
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

    velta.terminate();
    EXPECT_TRUE(velta.waitForFinished(20000));
}
