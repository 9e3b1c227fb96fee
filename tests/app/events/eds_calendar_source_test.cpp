#include "private_bus.h"
#include "temp_home.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// The calendar service's own activation files, so the private bus starts it on demand.
const char *const serviceFiles[] = {"org.gnome.evolution.dataserver.Sources5.service",
                                    "org.gnome.evolution.dataserver.Calendar8.service",
                                    "org.gnome.evolution.dataserver.AddressBook10.service",
                                    "org.gnome.evolution.dataserver.UserPrompter0.service"};

QString probe(const test::PrivateBus &bus, const QString &from, const QString &to, const QString &plugins = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    if (!plugins.isEmpty())
        env.insert(QStringLiteral("VELTA_PLUGINS"), plugins);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(VELTA_EDS_PROBE), {from, to});
    EXPECT_TRUE(p.waitForFinished(90000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

class EdsCalendarSourceTest : public test::TempHomeTest {
protected:
    QString serviceDir() const { return home.path() + QStringLiteral("/services"); }

    bool copyServiceFiles()
    {
        QDir().mkpath(serviceDir());
        for (const char *name : serviceFiles) {
            const QString from = QStringLiteral("/usr/share/dbus-1/services/") + QString::fromLatin1(name);
            if (!QFile::exists(from) || !QFile::copy(from, serviceDir() + u'/' + QString::fromLatin1(name)))
                return false;
        }
        return true;
    }
};

TEST_F(EdsCalendarSourceTest, ReadsThePersonalCalendarWithItsRecurrencesAndColour)
{
    if (!copyServiceFiles())
        GTEST_SKIP() << "evolution-data-server is not installed, so its calendar service cannot start";
    // The service's built-in personal calendar keeps its events in this file.
    const QString folder = home.dataHome() + QStringLiteral("/evolution/calendar/system");
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(folder + QStringLiteral("/calendar.ics"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//ES\r\n"
               "BEGIN:VEVENT\r\nUID:diaria\r\nSUMMARY:Diaria\r\nDTSTART:20260309T090000Z\r\nDTEND:20260309T093000Z\r\n"
               "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
               "BEGIN:VEVENT\r\nUID:fiesta\r\nSUMMARY:Fiesta\r\nDTSTART;VALUE=DATE:20260310\r\nEND:VEVENT\r\n"
               "END:VCALENDAR\r\n");
    file.close();

    test::PrivateBus bus(serviceDir());
    ASSERT_TRUE(bus.isRunning());
    const QStringList lines = probe(bus, QStringLiteral("2026-03-10T08:00:00Z"), QStringLiteral("2026-03-11T20:00:00Z"))
                                  .split(u'\n', Qt::SkipEmptyParts);
    if (lines == QStringList{QStringLiteral("unreadable")})
        GTEST_SKIP() << "the calendar service did not start on the private bus";
    ASSERT_GE(lines.size(), 3) << lines.join(u'\n').toStdString();
    auto has = [&](const QString &prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return l.startsWith(prefix); });
    };
    EXPECT_TRUE(has(QStringLiteral("diaria|Diaria|2026-03-10T09:00:00Z|0|0|#")));
    EXPECT_TRUE(has(QStringLiteral("diaria|Diaria|2026-03-11T09:00:00Z|0|0|#")));
    EXPECT_TRUE(has(QStringLiteral("fiesta|Fiesta|")));
    for (const QString &l : lines) {
        if (l.startsWith(QStringLiteral("fiesta|"))) {
            EXPECT_EQ(l.section(u'|', 3, 3), QStringLiteral("1")) << l.toStdString();
        }
    }
    // The same service, but without the plugin holding its libraries: nothing readable.
    EXPECT_EQ(probe(bus, QStringLiteral("2026-03-10T08:00:00Z"), QStringLiteral("2026-03-11T20:00:00Z"), home.path()),
              QStringLiteral("unreadable"));
}

TEST_F(EdsCalendarSourceTest, WithoutTheServiceNothingIsReadable)
{
    test::PrivateBus bus; // nothing can be started on it
    ASSERT_TRUE(bus.isRunning());
    EXPECT_EQ(probe(bus, QStringLiteral("2026-03-10T08:00:00Z"), QStringLiteral("2026-03-11T20:00:00Z")),
              QStringLiteral("unreadable"));
}

} // namespace
