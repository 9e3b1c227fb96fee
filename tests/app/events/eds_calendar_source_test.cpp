/*
 * Runs the calendar source in separate probe processes, each on a D-Bus session bus that belongs
 * to one test, and compares the lines they print with the events put in. Tests with the real
 * service copy its activation files, write calendars under a temporary home and only then make the
 * bus; if the service is missing or does not start they skip. Other tests answer as the registry
 * from the test process itself, which must then keep its event loop running while the probe works.
 * Tests of live changes keep one probe running and edit the calendar through a second program, so
 * a change can reach the reader only through the service.
 */
#include "private_bus.h"
#include "support/dbus_shapes.h"
#include "temp_home.h"
#include "wait.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <csignal>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// The calendar service's own activation files, so the private bus starts it on demand.
const char *const serviceFiles[] = {"org.gnome.evolution.dataserver.Sources5.service",
                                    "org.gnome.evolution.dataserver.Calendar8.service",
                                    "org.gnome.evolution.dataserver.AddressBook10.service",
                                    "org.gnome.evolution.dataserver.UserPrompter0.service"};

// Replaces only the bus address and leaves the rest of this process's environment as it is, so a
// child's default session bus is the test's own.
QProcessEnvironment busEnvironment(const test::PrivateBus &bus)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    return env;
}

// Blocks without running this process's event loop, so it fits only buses whose services live in
// other processes; for a service answered by the test itself use probeWhileServing. The checks
// here record a failure but do not stop, and the caller still gets whatever was printed.
QString probe(const test::PrivateBus &bus, const QStringList &args, const QString &plugins = {})
{
    QProcess p;
    QProcessEnvironment env = busEnvironment(bus);
    if (!plugins.isEmpty())
        env.insert(QStringLiteral("VELTA_PLUGINS"), plugins);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(VELTA_EDS_PROBE), args);
    // Longer than the probe's own limit: it gives up after 60 s with exit code 3, so a stuck read
    // shows up as a wrong exit code on the next line.
    EXPECT_TRUE(p.waitForFinished(90000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// One plain window. The probe then prints no "." line, so this output is compared as it is;
// answers() would find no finished answer in it.
QString probe(const test::PrivateBus &bus, const QString &from, const QString &to, const QString &plugins = {})
{
    return probe(bus, {from, to}, plugins);
}

// The answers of a probe given several windows or following changes, each as its
// sorted lines.
QList<QStringList> answers(const QString &output)
{
    // Starts with one empty list, so the lines before the first "." have somewhere to go. A "."
    // alone therefore gives one answer with no events, while "unreadable" gives no answer at all.
    QList<QStringList> out{{}};
    for (const QString &line : output.split(u'\n', Qt::SkipEmptyParts)) {
        if (line == QStringLiteral(".")) {
            // The order in which the source lists events is not under test. Sorting makes the
            // answers comparable, and so every expected list in the tests has to be written in
            // sorted order.
            out.last().sort();
            out.append(QStringList());
        } else {
            // Keeps id, title and start and drops the flags and the colour:
            // "luego|luego|2026-03-10T14:00:00Z|0|0|#aabbcc" becomes
            // "luego|luego|2026-03-10T14:00:00Z".
            out.last().append(line.section(u'|', 0, 2));
        }
    }
    // Drops what follows the last ".": nothing when the output is complete, or an answer still
    // being printed. With "a", ".", "b" the result is just the answer holding "a", so a
    // half-printed answer is never compared.
    out.removeLast();
    return out;
}

// Runs eds_edit to its end. Its calls to the service are synchronous, so when this returns true
// the service has taken the change, but a reader on the same bus may not have heard of it yet.
bool edit(const test::PrivateBus &bus, const QString &what, const QString &argument)
{
    QProcess p;
    p.setProcessEnvironment(busEnvironment(bus));
    p.start(QStringLiteral(VELTA_EDS_EDIT), {what, argument});
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    // An exit code means something only after a normal exit, so a crash is ruled out as well.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The UID doubles as the title, which is why expected lines read "primera|primera|...". Times are
// UTC in iCalendar's basic form. The text is a bare component, as eds_edit takes it; writeCalendar
// adds the VCALENDAR around it.
QByteArray vevent(const char *uid, const char *start, const char *end, const char *rule = nullptr)
{
    QByteArray text = QByteArray("BEGIN:VEVENT\r\nUID:") + uid + "\r\nSUMMARY:" + uid + "\r\nDTSTART:" + start
                      + "\r\nDTEND:" + end + "\r\n";
    if (rule)
        text += QByteArray("RRULE:") + rule + "\r\n";
    return text + "END:VEVENT\r\n";
}

// A probe that reads the window 2026-03-10 08:00 to 20:00 at its start and after each
// change, on `bus`, until it is destroyed.
struct Follower {
    // Returns without waiting for the probe to start or to read; lastAnswerIs does the waiting.
    // Declare a Follower after its bus, so that it is destroyed first and the probe ends while the
    // bus is still there.
    explicit Follower(const test::PrivateBus &bus)
    {
        process.setProcessEnvironment(busEnvironment(bus));
        process.start(QStringLiteral(VELTA_EDS_PROBE), {QStringLiteral("--follow"), QStringLiteral("2026-03-10T08:00:00Z"),
                                                        QStringLiteral("2026-03-10T20:00:00Z")});
    }
    ~Follower()
    {
        // In follow mode the probe sets itself no time limit, so it has to be ended from here.
        process.terminate();
        process.waitForFinished(10000);
    }
    Follower(const Follower &) = delete;
    Follower &operator=(const Follower &) = delete;

    // Waits until the latest answer is `expected`.
    bool lastAnswerIs(const QStringList &expected)
    {
        // An answer that was right but has since been followed by another does not count. When
        // nothing matches, the wait lasts its full 60 s.
        return test::waitUntil(
            [&] {
                // Each read returns only the new bytes, and they may end in the middle of an
                // answer, so they are gathered in `output` and the whole of it is parsed again.
                output += QString::fromUtf8(process.readAllStandardOutput());
                const QList<QStringList> all = answers(output);
                return !all.isEmpty() && all.last() == expected;
            },
            60000);
    }

    QProcess process;
    QString output;
};

// Lays out the service's files below the temporary home. The helpers make the folders they need
// and report failure through their result, for the tests to assert.
class EdsCalendarSourceTest : public test::TempHomeTest {
protected:
    // Both the target of copyServiceFiles and the folder handed to PrivateBus, so the two must
    // agree for the service to be started on demand.
    QString serviceDir() const { return home.path() + QStringLiteral("/services"); }

    // The service's built-in personal calendar keeps its events in this file.
    bool writePersonalCalendar(const QByteArray &events) { return writeCalendar("system", events); }

    // A local calendar's events, kept by the service in a folder named by its source.
    bool writeCalendar(const char *uid, const QByteArray &events)
    {
        // The folder's name is what ties events to a source: the same uid must be given to
        // writeSource, while "system" belongs to the built-in calendar.
        const QString folder = home.dataHome() + QStringLiteral("/evolution/calendar/") + QString::fromLatin1(uid);
        QFile file(folder + QStringLiteral("/calendar.ics"));
        // The folder must exist before the file is opened. Empty `events` still give a valid
        // calendar without events, and the result stays true because the wrapper itself is
        // written.
        return QDir().mkpath(folder) && file.open(QIODevice::WriteOnly)
               && file.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//ES\r\n" + events + "END:VCALENDAR\r\n") > 0;
    }

    // A source of the service's registry, as a calendar program would add it.
    bool writeSource(const char *uid, const QByteArray &keys)
    {
        const QString folder = home.configHome() + QStringLiteral("/evolution/sources");
        QFile file(folder + u'/' + QString::fromLatin1(uid) + QStringLiteral(".source"));
        // `keys` is written as it stands, in key-file form with its group headers. Empty keys
        // return false, since nothing is written.
        return QDir().mkpath(folder) && file.open(QIODevice::WriteOnly) && file.write(keys) > 0;
    }

    // One missing file is enough for false, and the tests take that as the service not being
    // installed.
    bool copyServiceFiles()
    {
        QDir().mkpath(serviceDir());
        for (const char *name : serviceFiles) {
            const QString from = QStringLiteral("/usr/share/dbus-1/services/") + QString::fromLatin1(name);
            // QFile::copy does not overwrite, so a second call for the same home returns false.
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
    // QFile buffers what it writes and `file` lives until the end of the test, so without this the
    // service could start on an empty or partial calendar.
    file.close();

    test::PrivateBus bus(serviceDir());
    ASSERT_TRUE(bus.isRunning());
    const QStringList lines = probe(bus, QStringLiteral("2026-03-10T08:00:00Z"), QStringLiteral("2026-03-11T20:00:00Z"))
                                  .split(u'\n', Qt::SkipEmptyParts);
    // The probe exits with 0 here too, so a service that fails to start is known only by this
    // single line.
    if (lines == QStringList{QStringLiteral("unreadable")})
        GTEST_SKIP() << "the calendar service did not start on the private bus";
    // The daily event starts on 9 March, so the window from 10 March 08:00 to 11 March 20:00 holds
    // it twice, at 09:00 on each day; the all-day event makes the third line.
    ASSERT_GE(lines.size(), 3) << lines.join(u'\n').toStdString();
    // Compares beginnings only. The prefixes below stop at "#", so a colour has to be printed but
    // its value is left open.
    auto has = [&](const QString &prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return l.startsWith(prefix); });
    };
    EXPECT_TRUE(has(QStringLiteral("diaria|Diaria|2026-03-10T09:00:00Z|0|0|#")));
    EXPECT_TRUE(has(QStringLiteral("diaria|Diaria|2026-03-11T09:00:00Z|0|0|#")));
    // Only id and title are compared, since a date without a time gives no fixed UTC start. The
    // loop below checks field 3, counted from 0, which is the all-day flag.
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

// The calendar service's source registry, faked: GetManagedObjects answers `objects`,
// whatever its type.
class FakeRegistry : public QDBusVirtualObject {
public:
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        // Returning false leaves the call to QtDBus, which answers it with an error.
        if (message.member() != QStringLiteral("GetManagedObjects"))
            return false;
        // Lets a test tell a reply that was refused from a registry that was never asked.
        ++asked;
        QDBusConnection(connection).send(message.createReply(objects));
        return true;
    }
    // The reply takes its D-Bus type from the value held here, so a test picks the type on the
    // wire by what it stores. Types that QtDBus does not know must first be registered with
    // qDBusRegisterMetaType.
    QVariant objects;
    int asked = 0;
};

using test::StringMap;
using Sources = QMap<QDBusObjectPath, QMap<QString, QVariantMap>>;

// The probe's answer, with this process's loop running meanwhile (the fake registry
// answers from it); empty when the probe failed or crashed.
QString probeWhileServing(const test::PrivateBus &bus)
{
    QProcess p;
    p.setProcessEnvironment(busEnvironment(bus));
    p.start(QStringLiteral(VELTA_EDS_PROBE), {QStringLiteral("2026-03-10T08:00:00Z"), QStringLiteral("2026-03-11T20:00:00Z")});
    // waitUntil keeps the event loop turning, which the fake registry needs to answer; a blocking
    // wait would leave the probe without a reply. The limit is above the probe's own 60 s.
    EXPECT_TRUE(test::waitUntil([&] { return p.state() == QProcess::NotRunning; }, 120000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    // An empty string differs from "unreadable", so a crash or a timeout cannot pass for an answer
    // in the callers' comparisons.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()).trimmed()
                                                                        : QString();
}

TEST_F(EdsCalendarSourceTest, ARegistryAnsweringOtherTypesHasNoCalendars)
{
    qDBusRegisterMetaType<StringMap>();
    qDBusRegisterMetaType<QMap<QDBusObjectPath, StringMap>>();
    // Made without a service folder: the name claimed below belongs to this process, so the probe
    // talks to the fake.
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QDBusConnection service = bus.newConnection(QStringLiteral("registry"));
    FakeRegistry registry;
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/gnome/evolution/dataserver/SourceManager"), &registry));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.gnome.evolution.dataserver.Sources5")));
    const StringMap strings{{QStringLiteral("UID"), QStringLiteral("personal")}};
    // Valid replies of the wrong type: a flat map of strings, a map by object path that goes wrong
    // only one level down, and a list of numbers. The second would pass a check of the outer map
    // alone.
    const QVariant shapes[] = {
        QVariant::fromValue(strings),
        QVariant::fromValue(QMap<QDBusObjectPath, StringMap>{{QDBusObjectPath(QStringLiteral("/s/1")), strings}}),
        QVariant::fromValue(QList<int>{1, 2, 3}),
    };
    for (const QVariant &shape : shapes) {
        SCOPED_TRACE(shape.typeName());
        registry.objects = shape;
        registry.asked = 0;
        EXPECT_EQ(probeWhileServing(bus), QStringLiteral("unreadable"));
        // The probe did reach the registry and asked once, so "unreadable" comes from the reply's
        // type and not from a missing service.
        EXPECT_EQ(registry.asked, 1);
    }
}

// A long chain of sources, each the parent of the next, is judged in time proportional
// to its length: here the top is switched off, so every calendar below it is too.
TEST_F(EdsCalendarSourceTest, ALongChainOfParentsIsWalkedOnce)
{
    // Each level of the nested map is registered, innermost first, because QtDBus must know the
    // inner types to write the outer one.
    qDBusRegisterMetaType<QVariantMap>();
    qDBusRegisterMetaType<QMap<QString, QVariantMap>>();
    qDBusRegisterMetaType<Sources>();
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QDBusConnection service = bus.newConnection(QStringLiteral("registry"));
    FakeRegistry registry;
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/gnome/evolution/dataserver/SourceManager"), &registry));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.gnome.evolution.dataserver.Sources5")));
    Sources sources;
    // Going up to the top separately for each source would take 0 + 1 + ... + 99999 steps, about 5
    // billion.
    constexpr int chain = 100000;
    for (int i = 0; i < chain; ++i) {
        // Source 0 gets Parent=s-1, which names no source, and is the one switched off. Source 1
        // gets Parent=s0 and is on, like all those after it, so the only reason to leave them out
        // lies at the far end of the chain.
        const QString data = QStringLiteral("[Data Source]\nParent=s%1\nEnabled=%2\n[Calendar]\n")
                                 .arg(i - 1)
                                 .arg(i == 0 ? QStringLiteral("false") : QStringLiteral("true"));
        sources.insert(QDBusObjectPath(QStringLiteral("/s/%1").arg(i)),
                       {{QStringLiteral("org.gnome.evolution.dataserver.Source"),
                         {{QStringLiteral("UID"), QStringLiteral("s%1").arg(i)}, {QStringLiteral("Data"), data}}}});
    }
    registry.objects = QVariant::fromValue(sources);
    // The probe gives up after a minute: a walk of the chain per source takes far longer.
    EXPECT_EQ(probeWhileServing(bus), QStringLiteral("unreadable"));
}

// The probe has to find this out and end normally: probe() also checks for exit code 0, so running
// into the probe's 60 s limit would fail here.
TEST_F(EdsCalendarSourceTest, WithoutTheServiceNothingIsReadable)
{
    test::PrivateBus bus; // nothing can be started on it
    ASSERT_TRUE(bus.isRunning());
    EXPECT_EQ(probe(bus, QStringLiteral("2026-03-10T08:00:00Z"), QStringLiteral("2026-03-11T20:00:00Z")),
              QStringLiteral("unreadable"));
}

} // namespace

namespace {

// The periodic reads of a window that moves on with the clock are answered from the
// source's last read: they must give what a fresh read of the same window gives.
TEST_F(EdsCalendarSourceTest, AReadAnsweredFromTheLastOneGivesWhatAFreshReadGives)
{
    if (!copyServiceFiles())
        GTEST_SKIP() << "evolution-data-server is not installed, so its calendar service cannot start";
    // Against the second window, which starts at 12:00: "terminada" is over by then, "en-curso"
    // started at 11:30 but lasts until 12:30 and so still belongs, and "lejana" comes after both
    // windows. The recurring event runs 07:00, 12:00, 17:00, 22:00 on the 9th and 03:00, 08:00,
    // 13:00, 18:00, 23:00 on the 10th.
    ASSERT_TRUE(writePersonalCalendar(vevent("terminada", "20260310T090000Z", "20260310T100000Z")
                                      + vevent("en-curso", "20260310T113000Z", "20260310T123000Z")
                                      + vevent("luego", "20260310T140000Z", "20260310T143000Z")
                                      + vevent("lejana", "20260311T010000Z", "20260311T013000Z")
                                      + vevent("cada-5-h", "20260309T070000Z", "20260309T071500Z", "FREQ=HOURLY;INTERVAL=5")));
    test::PrivateBus bus(serviceDir());
    ASSERT_TRUE(bus.isRunning());
    // The second window starts inside the first and ends four hours after it, so its answer needs
    // the 23:00 occurrence, which lies outside the first window.
    const QString earlierFrom = QStringLiteral("2026-03-10T08:00:00Z"), earlierTo = QStringLiteral("2026-03-10T20:00:00Z");
    const QString from = QStringLiteral("2026-03-10T12:00:00Z"), to = QStringLiteral("2026-03-11T00:00:00Z");

    // A process of its own, so no earlier read can have left anything behind.
    const QString fresh = probe(bus, {QStringLiteral("--windows"), from, to});
    if (fresh == QStringLiteral("unreadable"))
        GTEST_SKIP() << "the calendar service did not start on the private bus";
    // Here one source reads both windows in turn, so the second can draw on the first.
    const QList<QStringList> warm = answers(probe(bus, {QStringLiteral("--windows"), earlierFrom, earlierTo, from, to}));
    ASSERT_EQ(warm.size(), 2);
    const QStringList expected{
        QStringLiteral("cada-5-h|cada-5-h|2026-03-10T13:00:00Z"), QStringLiteral("cada-5-h|cada-5-h|2026-03-10T18:00:00Z"),
        QStringLiteral("cada-5-h|cada-5-h|2026-03-10T23:00:00Z"), QStringLiteral("en-curso|en-curso|2026-03-10T11:30:00Z"),
        QStringLiteral("luego|luego|2026-03-10T14:00:00Z")};
    EXPECT_EQ(answers(fresh), QList<QStringList>{expected});
    EXPECT_EQ(warm[1], expected);
    // Shows that the first window was read with its own events, so the absence of "terminada" from
    // the second means it was dropped in between.
    EXPECT_TRUE(warm[0].contains(QStringLiteral("terminada|terminada|2026-03-10T09:00:00Z"))) << warm[0].join(u'\n').toStdString();
}

// Events added and removed in the running service by another program reach a source
// that keeps reading the same window.
TEST_F(EdsCalendarSourceTest, EventsAddedAndRemovedInTheServiceReachTheReader)
{
    if (!copyServiceFiles())
        GTEST_SKIP() << "evolution-data-server is not installed, so its calendar service cannot start";
    ASSERT_TRUE(writePersonalCalendar(vevent("primera", "20260310T100000Z", "20260310T103000Z")));
    test::PrivateBus bus(serviceDir());
    ASSERT_TRUE(bus.isRunning());

    Follower follower(bus);
    QString &output = follower.output;
    auto lastAnswerIs = [&](const QStringList &expected) { return follower.lastAnswerIs(expected); };
    const QString primera = QStringLiteral("primera|primera|2026-03-10T10:00:00Z");
    const QString nueva = QStringLiteral("nueva|nueva|2026-03-10T11:00:00Z");
    // An unreadable service prints no ".", so the wait runs out before the test is skipped.
    if (!lastAnswerIs({primera}) && output.trimmed() == QStringLiteral("unreadable"))
        GTEST_SKIP() << "the calendar service did not start on the private bus";
    // Matches at once if the first wait succeeded. If it failed for another reason than an
    // unreadable service, this fails the test instead of skipping it.
    EXPECT_TRUE(lastAnswerIs({primera})) << output.toStdString();

    // The new event lies within the follower's window of 08:00 to 20:00; outside it, the answer
    // would not change.
    ASSERT_TRUE(edit(bus, QStringLiteral("add"), QString::fromUtf8(vevent("nueva", "20260310T110000Z", "20260310T113000Z"))));
    EXPECT_TRUE(lastAnswerIs({nueva, primera})) << output.toStdString();
    ASSERT_TRUE(edit(bus, QStringLiteral("remove"), QStringLiteral("primera")));
    EXPECT_TRUE(lastAnswerIs({nueva})) << output.toStdString();
}

// The calendar service's processes can end under Velta (a crash, the desktop restarting
// the service): the calendar is opened again, and its changes reach the reader again.
TEST_F(EdsCalendarSourceTest, ACalendarIsOpenedAgainWhenTheServiceEnds)
{
    if (!copyServiceFiles())
        GTEST_SKIP() << "evolution-data-server is not installed, so its calendar service cannot start";
    ASSERT_TRUE(writePersonalCalendar(vevent("primera", "20260310T100000Z", "20260310T103000Z")));
    test::PrivateBus bus(serviceDir());
    ASSERT_TRUE(bus.isRunning());

    Follower follower(bus);
    const QString primera = QStringLiteral("primera|primera|2026-03-10T10:00:00Z");
    if (!follower.lastAnswerIs({primera}) && follower.output.trimmed() == QStringLiteral("unreadable"))
        GTEST_SKIP() << "the calendar service did not start on the private bus";

    // The calendar factory serves the calendars from its own process.
    QDBusConnectionInterface *names = bus.connection().interface();
    const QString factory = QStringLiteral("org.gnome.evolution.dataserver.Calendar8");
    const uint pid = names->servicePid(factory).value();
    // A failed lookup gives 0, and kill with pid 0 would signal the test's own process group, so
    // this check has to come before the kill.
    ASSERT_GT(pid, 0u);
    // SIGKILL cannot be caught, so the factory has no chance to close its calendars or tell its
    // clients.
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    // Until the bus drops the name, the edit below could still be sent to the dead process. Once
    // it is free, a call to it starts a new factory.
    ASSERT_TRUE(test::waitUntil([&] { return !names->isServiceRegistered(factory).value(); }, 10000));

    ASSERT_TRUE(edit(bus, QStringLiteral("add"), QString::fromUtf8(vevent("nueva", "20260310T110000Z", "20260310T113000Z"))));
    // "primera" comes back from the calendar's file, and "nueva" shows that changes after the
    // restart are heard.
    EXPECT_TRUE(follower.lastAnswerIs({QStringLiteral("nueva|nueva|2026-03-10T11:00:00Z"), primera}))
        << follower.output.toStdString();
}

} // namespace

namespace {

// What the service keeps apart from an event: a zone known only by the calendar's TZID,
// and occurrences moved out of the window or into it, which are objects of their own.
TEST_F(EdsCalendarSourceTest, ZonesAndMovedOccurrencesAreTakenFromTheService)
{
    if (!copyServiceFiles())
        GTEST_SKIP() << "evolution-data-server is not installed, so its calendar service cannot start";
    // The zone's name is not a system one, so its +03:00 comes only from the VTIMEZONE: 12:00
    // there is 09:00 UTC. Of the daily event, the occurrence of the 10th moves to the 20th and
    // leaves the window, while that of the 15th moves to the 10th at 17:00 and enters it.
    // RECURRENCE-ID names the start being replaced.
    ASSERT_TRUE(writePersonalCalendar("BEGIN:VTIMEZONE\r\nTZID:Hora de prueba\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                                      "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                                      "BEGIN:VEVENT\r\nUID:zona\r\nSUMMARY:Zona\r\nDTSTART;TZID=Hora de prueba:20260310T120000\r\n"
                                      "DTEND;TZID=Hora de prueba:20260310T130000\r\nEND:VEVENT\r\n"
                                      + vevent("diaria", "20260309T090000Z", "20260309T093000Z", "FREQ=DAILY")
                                      + "BEGIN:VEVENT\r\nUID:diaria\r\nSUMMARY:movida\r\nRECURRENCE-ID:20260310T090000Z\r\n"
                                        "DTSTART:20260320T150000Z\r\nDTEND:20260320T153000Z\r\nEND:VEVENT\r\n"
                                        "BEGIN:VEVENT\r\nUID:diaria\r\nSUMMARY:adelantada\r\nRECURRENCE-ID:20260315T090000Z\r\n"
                                        "DTSTART:20260310T170000Z\r\nDTEND:20260310T173000Z\r\nEND:VEVENT\r\n"));
    test::PrivateBus bus(serviceDir());
    ASSERT_TRUE(bus.isRunning());
    // The "--windows" form is used for a single window because answers() needs the closing ".".
    const QString output = probe(bus, {QStringLiteral("--windows"), QStringLiteral("2026-03-10T08:00:00Z"),
                                       QStringLiteral("2026-03-11T12:00:00Z")});
    if (output == QStringLiteral("unreadable"))
        GTEST_SKIP() << "the calendar service did not start on the private bus";
    const QStringList expected{QStringLiteral("diaria|adelantada|2026-03-10T17:00:00Z"),
                               QStringLiteral("diaria|diaria|2026-03-11T09:00:00Z"),
                               QStringLiteral("zona|Zona|2026-03-10T09:00:00Z")};
    ASSERT_EQ(answers(output).size(), 1) << output.toStdString();
    EXPECT_EQ(answers(output).constFirst().join(u'\n').toStdString(), expected.join(u'\n').toStdString());
}

// Only calendars switched on, with every source above them on, are read; each with its
// own colour.
TEST_F(EdsCalendarSourceTest, CalendarsSwitchedOffAreLeftOut)
{
    if (!copyServiceFiles())
        GTEST_SKIP() << "evolution-data-server is not installed, so its calendar service cannot start";
    // Builds a local calendar's source. What matters to the test is Enabled and Parent; the
    // colours differ, so a line shows which source it came from.
    auto source = [](const char *name, bool enabled, const char *parent, const char *colour) {
        return QByteArray("[Data Source]\nDisplayName=") + name + "\nEnabled=" + (enabled ? "true" : "false") + "\nParent="
               + parent + "\n\n[Calendar]\nBackendName=local\nColor=" + colour + "\n";
    };
    ASSERT_TRUE(writeSource("encendida", source("Encendida", true, "local-stub", "#112233")));
    ASSERT_TRUE(writeSource("apagada", source("Apagada", false, "local-stub", "#445566")));
    // Has no [Calendar] group: it serves only as the parent that is switched off.
    ASSERT_TRUE(writeSource("cuenta-apagada", "[Data Source]\nDisplayName=Cuenta\nEnabled=false\nParent=\n"));
    // Switched on itself, so only its parent can keep it out.
    ASSERT_TRUE(writeSource("bajo-cuenta-apagada", source("Bajo la cuenta", true, "cuenta-apagada", "#778899")));
    // The calendars that must be left out get an event inside the window too, so reading one by
    // mistake adds a line.
    for (const char *uid : {"encendida", "apagada", "bajo-cuenta-apagada"})
        ASSERT_TRUE(writeCalendar(uid, vevent(uid, "20260310T100000Z", "20260310T103000Z")));
    // The built-in calendar has no source written here to switch it off, so it is given no events
    // instead.
    ASSERT_TRUE(writePersonalCalendar({}));
    test::PrivateBus bus(serviceDir());
    ASSERT_TRUE(bus.isRunning());
    const QString output = probe(bus, QStringLiteral("2026-03-10T08:00:00Z"), QStringLiteral("2026-03-10T20:00:00Z"));
    if (output == QStringLiteral("unreadable"))
        GTEST_SKIP() << "the calendar service did not start on the private bus";
    // The whole output is compared, so a second event or another colour fails it.
    EXPECT_EQ(output.toStdString(), "encendida|encendida|2026-03-10T10:00:00Z|0|0|#112233");
}

} // namespace

namespace {

// A calendar that a calendar program adds while the source reads, then removes, is
// read from then on, then left.
TEST_F(EdsCalendarSourceTest, CalendarsAddedAndRemovedInTheRegistryAreFollowed)
{
    if (!copyServiceFiles())
        GTEST_SKIP() << "evolution-data-server is not installed, so its calendar service cannot start";
    ASSERT_TRUE(writePersonalCalendar(vevent("primera", "20260310T100000Z", "20260310T103000Z")));
    // The events are on disk from the start, but no source names them yet, so the first answer
    // holds only "primera".
    ASSERT_TRUE(writeCalendar("otra", vevent("de-otra", "20260310T110000Z", "20260310T113000Z")));
    test::PrivateBus bus(serviceDir());
    ASSERT_TRUE(bus.isRunning());

    Follower follower(bus);
    QString &output = follower.output;
    auto lastAnswerIs = [&](const QStringList &expected) { return follower.lastAnswerIs(expected); };
    const QString primera = QStringLiteral("primera|primera|2026-03-10T10:00:00Z");
    const QString deOtra = QStringLiteral("de-otra|de-otra|2026-03-10T11:00:00Z");
    if (!lastAnswerIs({primera}) && output.trimmed() == QStringLiteral("unreadable"))
        GTEST_SKIP() << "the calendar service did not start on the private bus";
    EXPECT_TRUE(lastAnswerIs({primera})) << output.toStdString();

    // The file is all the test changes: the running service has to notice it and tell the source.
    // Its uid "otra" matches the calendar folder written above.
    ASSERT_TRUE(writeSource("otra", "[Data Source]\nDisplayName=Otra\nEnabled=true\nParent=local-stub\n\n"
                                    "[Calendar]\nBackendName=local\n"));
    EXPECT_TRUE(lastAnswerIs({deOtra, primera})) << output.toStdString();
    // Takes away the source but not its events, so they must disappear because the calendar is
    // gone.
    ASSERT_TRUE(QFile::remove(home.configHome() + QStringLiteral("/evolution/sources/otra.source")));
    EXPECT_TRUE(lastAnswerIs({primera})) << output.toStdString();
}

} // namespace
