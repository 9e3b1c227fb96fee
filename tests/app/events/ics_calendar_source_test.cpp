#include "platform/linux/files/ics_calendar_source.h"
#include "platform/linux/loaders/calendar_libraries.h"

#include "qt_messages.h"
#include "support/hostile_files.h"
#include "temp_home.h"
#include "wait.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <gtest/gtest.h>

using namespace velta;

namespace {

QDateTime utc(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toUTC();
}

QByteArray calendar(const QByteArray &body, const QByteArray &head = {})
{
    QByteArray text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//ES\r\n" + head + body + "END:VCALENDAR\r\n";
    return text.replace("\n", "\r\n").replace("\r\r\n", "\r\n");
}

QByteArray event(const QByteArray &lines)
{
    return "BEGIN:VEVENT\n" + lines + "END:VEVENT\n";
}

QList<QDateTime> starts(const QList<CalendarEvent> &events)
{
    QList<QDateTime> out;
    for (const CalendarEvent &e : events)
        out.append(e.start.toUTC());
    return out;
}

const QDateTime from = utc("2026-03-10T08:00:00Z");
const QDateTime to = utc("2026-03-10T20:00:00Z");

TEST(IcsCalendarSource, ReadsTheFieldsOfOneEvent)
{
    auto events = IcsCalendarSource::parse(
        calendar(event("UID:abc\nSUMMARY:Reunión de equipo\nDTSTART:20260310T093000Z\nDTEND:20260310T100000Z\n"),
                 "COLOR:turquoise\n"),
        from, to);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].id, QStringLiteral("abc"));
    EXPECT_EQ(events[0].title, QStringLiteral("Reunión de equipo"));
    EXPECT_EQ(events[0].start, utc("2026-03-10T09:30:00Z"));
    EXPECT_FALSE(events[0].allDay);
    EXPECT_FALSE(events[0].cancelled);
    EXPECT_EQ(events[0].colour, QColor(64, 224, 208));
}

TEST(IcsCalendarSource, CalendarColourAndMissingFields)
{
    struct Case {
        QByteArray head;
        QColor colour;
    } cases[] = {
        {"COLOR:#ff8000\n", QColor(255, 128, 0)},
        {"COLOR:no-es-un-color\n", QColor()},
        {"", QColor()},
    };
    for (const Case &c : cases) {
        auto events = IcsCalendarSource::parse(calendar(event("DTSTART:20260310T093000Z\n"), c.head), from, to);
        ASSERT_EQ(events.size(), 1) << c.head.constData();
        EXPECT_EQ(events[0].colour, c.colour) << c.head.constData();
        EXPECT_TRUE(events[0].id.isEmpty());
        EXPECT_TRUE(events[0].title.isEmpty());
    }
}

TEST(IcsCalendarSource, FlagsAllDayAndCancelledEvents)
{
    auto events = IcsCalendarSource::parse(calendar(event("UID:a\nDTSTART;VALUE=DATE:20260310\n")
                                                    + event("UID:c\nSTATUS:CANCELLED\nDTSTART:20260310T120000Z\n")),
                                           from.addDays(-1), to);
    ASSERT_EQ(events.size(), 2);
    EXPECT_TRUE(events[0].allDay);
    EXPECT_FALSE(events[0].cancelled);
    EXPECT_FALSE(events[1].allDay);
    EXPECT_TRUE(events[1].cancelled);
}

TEST(IcsCalendarSource, ZonesOfTheFileTheSystemAndFloatingTimes)
{
    const QByteArray vtimezone = "BEGIN:VTIMEZONE\nTZID:Mi zona\nBEGIN:STANDARD\nDTSTART:19700101T000000\n"
                                 "TZOFFSETFROM:+0300\nTZOFFSETTO:+0300\nEND:STANDARD\nEND:VTIMEZONE\n";
    auto events = IcsCalendarSource::parse(calendar(vtimezone + event("UID:file\nDTSTART;TZID=Mi zona:20260310T120000\n")
                                                    + event("UID:sys\nDTSTART;TZID=Europe/Madrid:20260310T120000\n")
                                                    + event("UID:float\nDTSTART:20260310T120000\n")),
                                           from.addDays(-1), to.addDays(1));
    ASSERT_EQ(events.size(), 3);
    EXPECT_EQ(events[0].start, utc("2026-03-10T09:00:00Z"));
    EXPECT_EQ(events[1].start, utc("2026-03-10T11:00:00Z")); // CET in March
    EXPECT_EQ(events[2].start, QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::LocalTime));
}

TEST(IcsCalendarSource, ExpandsRecurrences)
{
    struct Case {
        const char *name;
        QByteArray events;
        QDateTime from, to;
        QList<QDateTime> starts;
    } cases[] = {
        {"a daily meeting from last year appears today and tomorrow",
         event("UID:d\nDTSTART:20250101T090000Z\nRRULE:FREQ=DAILY\n"), from, to.addDays(1),
         {utc("2026-03-10T09:00:00Z"), utc("2026-03-11T09:00:00Z")}},
        {"an excluded day is left out", event("UID:d\nDTSTART:20250101T090000Z\nRRULE:FREQ=DAILY\nEXDATE:20260310T090000Z\n"),
         from, to.addDays(1), {utc("2026-03-11T09:00:00Z")}},
        {"a rule that ended yields nothing", event("UID:d\nDTSTART:20250101T090000Z\nRRULE:FREQ=DAILY;COUNT=3\n"), from, to,
         {}},
        {"extra dates count", event("UID:d\nDTSTART:20260301T090000Z\nRDATE:20260310T150000Z\n"), from, to,
         {utc("2026-03-10T15:00:00Z")}},
        {"a weekly rule in a zone keeps the local hour across the change to summer time",
         event("UID:w\nDTSTART;TZID=Europe/Madrid:20260317T100000\nRRULE:FREQ=WEEKLY\n"), utc("2026-03-30T00:00:00Z"),
         utc("2026-04-01T00:00:00Z"), {utc("2026-03-31T08:00:00Z")}},
        // Rules that began long ago are walked from near the window, not from their start.
        {"every second since an hour ago", event("UID:s\nDTSTART:20260310T075959Z\nRRULE:FREQ=SECONDLY\n"),
         utc("2026-03-10T09:00:00Z"), utc("2026-03-10T09:00:02Z"),
         {utc("2026-03-10T09:00:00Z"), utc("2026-03-10T09:00:01Z"), utc("2026-03-10T09:00:02Z")}},
        {"every second since 1990", event("UID:s\nDTSTART:19900101T000000Z\nRRULE:FREQ=SECONDLY;INTERVAL=7\n"),
         utc("2026-03-10T09:00:00Z"), utc("2026-03-10T09:00:10Z"),
         {utc("2026-03-10T09:00:04Z")}},
        {"every minute in a zone since an hour ago",
         event("UID:z\nDTSTART;TZID=Europe/Madrid:20260310T100000\nRRULE:FREQ=MINUTELY\n"), utc("2026-03-10T10:00:00Z"),
         utc("2026-03-10T10:02:00Z"), {utc("2026-03-10T10:00:00Z"), utc("2026-03-10T10:01:00Z"), utc("2026-03-10T10:02:00Z")}},
        {"every minute in a zone since 2020", event("UID:z\nDTSTART;TZID=Europe/Madrid:20200101T000000\nRRULE:FREQ=MINUTELY\n"),
         utc("2026-03-10T10:00:00Z"), utc("2026-03-10T10:01:30Z"), {utc("2026-03-10T10:00:00Z"), utc("2026-03-10T10:01:00Z")}},
        {"every hour in a zone of the file since 2020",
         "BEGIN:VTIMEZONE\nTZID:Mi zona\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETFROM:+0300\nTZOFFSETTO:+0300\n"
         "END:STANDARD\nEND:VTIMEZONE\n" + event("UID:h\nDTSTART;TZID=Mi zona:20200101T003000\nRRULE:FREQ=HOURLY\n"),
         utc("2026-03-10T10:00:00Z"), utc("2026-03-10T11:00:00Z"), {utc("2026-03-10T10:30:00Z")}},
        {"a zoned time late in its day is on the next day in UTC",
         event("UID:n\nDTSTART;TZID=America/New_York:20260310T210000\n"), utc("2026-03-11T00:00:00Z"),
         utc("2026-03-11T02:00:00Z"), {utc("2026-03-11T01:00:00Z")}},
        {"every minute at second 30 since 2020", event("UID:b\nDTSTART:20200101T000030Z\nRRULE:FREQ=MINUTELY;BYSECOND=30\n"),
         utc("2026-03-10T10:00:00Z"), utc("2026-03-10T10:01:40Z"), {utc("2026-03-10T10:00:30Z"), utc("2026-03-10T10:01:30Z")}},
        {"a daily all-day rule since 1990", event("UID:a\nDTSTART;VALUE=DATE:19900101\nRRULE:FREQ=DAILY\n"),
         QDateTime(QDate(2026, 3, 9), QTime(12, 0)), QDateTime(QDate(2026, 3, 10), QTime(12, 0)),
         {QDateTime(QDate(2026, 3, 10), QTime(0, 0)).toUTC()}},
        {"a rule with a count is still counted from its start",
         event("UID:c\nDTSTART:20260310T085959Z\nRRULE:FREQ=SECONDLY;COUNT=3\n"), utc("2026-03-10T09:00:00Z"),
         utc("2026-03-10T10:00:00Z"), {utc("2026-03-10T09:00:00Z"), utc("2026-03-10T09:00:01Z")}},
        {"a moved occurrence replaces the one of the rule",
         event("UID:m\nSUMMARY:Diaria\nDTSTART:20260309T090000Z\nRRULE:FREQ=DAILY\n")
             + event("UID:m\nSUMMARY:Diaria\nRECURRENCE-ID:20260310T090000Z\nDTSTART:20260310T110000Z\n"),
         from, to, {utc("2026-03-10T11:00:00Z")}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(starts(IcsCalendarSource::parse(calendar(c.events), c.from, c.to)), c.starts) << c.name;
}

// A rule every second gives 43,200 occurrences in twelve hours; the first hundred are
// taken, so 300 such rules cost a read a moment, not a core.
TEST(IcsCalendarSource, ARuleEverySecondGivesItsFirstHundredOfTheWindow)
{
    const auto events = IcsCalendarSource::parse(calendar(event("UID:s\nDTSTART:19900101T000000Z\nRRULE:FREQ=SECONDLY\n")),
                                                 utc("2026-03-10T09:00:00Z"), utc("2026-03-10T21:00:00Z"));
    ASSERT_EQ(events.size(), 100);
    EXPECT_EQ(events.first().start, utc("2026-03-10T09:00:00Z"));
    EXPECT_EQ(events.last().start, utc("2026-03-10T09:01:39Z"));
}

// Also with the RECURRENCE-ID folded across two lines.
TEST(IcsCalendarSource, ACancelledOccurrenceComesCancelled)
{
    for (const QByteArray &rid : {QByteArray("RECURRENCE-ID"), QByteArray("RECURREN\n CE-ID")}) {
        auto events = IcsCalendarSource::parse(
            calendar(event("UID:m\nDTSTART:20260309T090000Z\nRRULE:FREQ=DAILY\n")
                     + event("UID:m\n" + rid + ":20260310T090000Z\nSTATUS:CANCELLED\nDTSTART:20260310T090000Z\n")),
            from, to.addDays(1));
        ASSERT_EQ(events.size(), 2) << rid.constData();
        EXPECT_EQ(events[0].start, utc("2026-03-11T09:00:00Z"));
        EXPECT_FALSE(events[0].cancelled);
        EXPECT_EQ(events[1].start, utc("2026-03-10T09:00:00Z"));
        EXPECT_TRUE(events[1].cancelled);
    }
}

TEST(IcsCalendarSource, BrokenTextGivesNothing)
{
    for (const QByteArray &text : {QByteArray(), QByteArray("no es un calendario"), QByteArray("BEGIN:VCALENDAR\r\n"),
                                   calendar(event("UID:x\nDTSTART:2026031\n"))})
        EXPECT_TRUE(IcsCalendarSource::parse(text, from, to).isEmpty()) << text.constData();
}

class IcsFolderTest : public test::TempHomeTest {
protected:
    QString folder() const { return home.dataHome() + QStringLiteral("/velta/calendars"); }
    void write(const QString &name, const QByteArray &text)
    {
        QDir().mkpath(folder());
        QFile file(folder() + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
};

// A read hands on the next occurrences by start; among equal starts, files in name order.
TEST_F(IcsFolderTest, ReadsEveryCalendarFileByStartThenName)
{
    write(QStringLiteral("b.ics"), calendar(event("UID:b\nDTSTART:20260310T090000Z\n")
                                            + event("UID:b2\nDTSTART:20260310T100000Z\n")));
    write(QStringLiteral("a.ics"), calendar(event("UID:a\nDTSTART:20260310T100000Z\n")));
    write(QStringLiteral("notas.txt"), calendar(event("UID:t\nDTSTART:20260310T100000Z\n")));
    // Over 32 MB: left out, and the log says so (a sparse file, so nothing is written).
    write(QStringLiteral("enorme.ics"), calendar(event("UID:big\nDTSTART:20260310T100000Z\n")));
    ASSERT_TRUE(QFile::resize(folder() + QStringLiteral("/enorme.ics"), 33 * 1024 * 1024));
    test::ExpectedQtWarning skipped(QStringLiteral("calendar file skipped: larger than 32 MB"));
    auto events = IcsCalendarSource::read(folder(), from, to);
    ASSERT_EQ(events.size(), 3);
    EXPECT_EQ(events[0].id, QStringLiteral("b"));
    EXPECT_EQ(events[1].id, QStringLiteral("a"));
    EXPECT_EQ(events[2].id, QStringLiteral("b2"));
}

TEST_F(IcsFolderTest, WithoutItsPluginACalendarReadsAsEmpty)
{
    write(QStringLiteral("a.ics"), calendar(event("UID:a\nDTSTART:20260310T100000Z\n")));
    qputenv("VELTA_PLUGINS", home.path().toUtf8()); // a folder without the calendar plugin
    test::ExpectedQtWarning missing(QStringLiteral("libvelta-calendar.so did not load"));
    EXPECT_TRUE(IcsCalendarSource::read(folder(), from, to).isEmpty());
    EXPECT_TRUE(IcsCalendarSource::read(folder(), from, to).isEmpty()) << "asked again, it still gives nothing";
    EXPECT_EQ(missing.count(), 1) << "the missing plugin is looked for once";
    qunsetenv("VELTA_PLUGINS");
}

TEST_F(IcsFolderTest, OpenTellsWhetherTheFolderIsThereAndWritesAreFollowed)
{
    IcsCalendarSource source(folder());
    std::optional<bool> readable;
    source.open([&](bool r) { readable = r; });
    ASSERT_TRUE(test::waitUntil([&] { return readable.has_value(); }));
    EXPECT_FALSE(*readable);

    QDir().mkpath(folder());
    readable.reset();
    source.open([&](bool r) { readable = r; });
    ASSERT_TRUE(test::waitUntil([&] { return readable.has_value(); }));
    EXPECT_TRUE(*readable);

    int changes = 0;
    QObject::connect(&source, &CalendarSource::changed, [&] { ++changes; });
    write(QStringLiteral("a.ics"), calendar(event("UID:a\nDTSTART:20260310T100000Z\n")));
    ASSERT_TRUE(test::waitUntil([&] { return changes > 0; }));

    std::optional<QList<CalendarEvent>> answer;
    source.events(from, to, [&](QList<CalendarEvent> e) { answer = e; });
    ASSERT_TRUE(test::waitUntil([&] { return answer.has_value(); }));
    ASSERT_EQ(answer->size(), 1);

    // Once closed, nothing more arrives.
    answer.reset();
    source.events(from, to, [&](QList<CalendarEvent> e) { answer = e; });
    source.close();
    changes = 0;
    write(QStringLiteral("b.ics"), calendar(event("UID:b\nDTSTART:20260310T100000Z\n")));
    QTest::qWait(400);
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(changes, 0);
}

// Things that are not calendar files, among real ones: passed over at once, logged, and
// the real event still comes.
TEST_F(IcsFolderTest, SpecialFilesAreSkippedAndTheRealEventStillComes)
{
    test::ExpectedQtWarning skipped(QStringLiteral("calendar file skipped"), test::ExpectedQtWarning::Presence::Allowed);
    test::SpecialFiles specials(folder(), QStringLiteral(".ics"));
    write(QStringLiteral("real.ics"), calendar(event("UID:real\nDTSTART:20260310T100000Z\n")));
    const auto events = test::endsWithin([where = folder()] { return IcsCalendarSource::read(where, from, to); });
    ASSERT_TRUE(events.has_value()) << "the read hangs";
    ASSERT_EQ(events->size(), 1);
    EXPECT_EQ(events->front().id, QStringLiteral("real"));
    EXPECT_GT(skipped.count(), 0);
}

// A nesting deep enough to overflow libical's recursive free is refused before it sees
// the text; the log names the file.
TEST_F(IcsFolderTest, ADeeplyNestedFileIsRefusedAndNamed)
{
    QByteArray deep = "BEGIN:VCALENDAR\r\n";
    for (int i = 0; i < 300000; ++i)
        deep += "BEGIN:X-A\r\n";
    for (int i = 0; i < 300000; ++i)
        deep += "END:X-A\r\n";
    deep += "END:VCALENDAR\r\n";
    write(QStringLiteral("hondo.ics"), deep);
    // 100 levels is still read.
    QByteArray nested = "BEGIN:X-A\r\n";
    for (int i = 0; i < 98; ++i)
        nested = "BEGIN:X-A\r\n" + nested + "END:X-A\r\n";
    write(QStringLiteral("normal.ics"),
          calendar(event("UID:real\nDTSTART:20260310T100000Z\n") + nested + "END:X-A\r\n"));
    test::ExpectedQtWarning refused(QStringLiteral("calendar file skipped: components nested more than 100 deep: ")
                                    + folder() + QStringLiteral("/hondo.ics"));
    const auto events = IcsCalendarSource::read(folder(), from, to);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.front().id, QStringLiteral("real"));
    EXPECT_TRUE(IcsCalendarSource::parse(deep, from, to).isEmpty());
}

// Rules counted from 1900 that never reach the window: the file's budget of work ends
// its reading, the file is skipped and the log says so, and a real event in another file
// still comes.
TEST_F(IcsFolderTest, RulesThatNeverEndAreCutByTheBudget)
{
    for (const int rules : {20, 300}) {
        SCOPED_TRACE(rules);
        QByteArray body;
        for (int i = 0; i < rules; ++i)
            body += event("UID:bomba" + QByteArray::number(i)
                          + "\nDTSTART:19000101T000000Z\nRRULE:FREQ=SECONDLY;COUNT=1000000000\n");
        write(QStringLiteral("bomba.ics"), calendar(body));
        write(QStringLiteral("real.ics"), calendar(event("UID:real\nDTSTART:20260310T100000Z\n")));
        test::ExpectedQtWarning cut(QStringLiteral("calendar file skipped: more work than allowed: ") + folder()
                                    + QStringLiteral("/bomba.ics"));
        const auto events = IcsCalendarSource::read(folder(), from, to);
        ASSERT_EQ(events.size(), 1);
        EXPECT_EQ(events.front().id, QStringLiteral("real"));
    }
}

// A file is parsed again only when its size or time changes: the same bytes written
// under the same size and time are taken from what the last read made of it.
TEST_F(IcsFolderTest, AFileIsParsedAgainOnlyWhenItsSizeOrTimeChanges)
{
    const QString path = folder() + QStringLiteral("/a.ics");
    write(QStringLiteral("a.ics"), calendar(event("UID:uno\nDTSTART:20260310T100000Z\n")));
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
    QDir().mkpath(folder());
    IcsCalendarSource source(folder());
    auto read = [&](const QDateTime &a, const QDateTime &b) {
        std::optional<QList<CalendarEvent>> answer;
        source.events(a, b, [&](QList<CalendarEvent> e) { answer = e; });
        EXPECT_TRUE(test::waitUntil([&] { return answer.has_value(); }));
        return answer.value_or(QList<CalendarEvent>{});
    };
    bool opened = false;
    source.open([&](bool) { opened = true; });
    ASSERT_TRUE(test::waitUntil([&] { return opened; }));
    ASSERT_EQ(read(from, to).value(0).id, QStringLiteral("uno"));

    // Same length, same time: still "uno", for this window and a later one inside the margin.
    write(QStringLiteral("a.ics"), calendar(event("UID:dos\nDTSTART:20260310T100000Z\n")));
    struct timespec same[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), same, 0), 0);
    EXPECT_EQ(read(from, to).value(0).id, QStringLiteral("uno"));
    EXPECT_EQ(read(from.addSecs(30), to.addSecs(30)).value(0).id, QStringLiteral("uno"));

    // A new time: read again.
    struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), later, 0), 0);
    EXPECT_EQ(read(from, to).value(0).id, QStringLiteral("dos"));
}

// The folder made only after the source opened: its making is a change.
TEST_F(IcsFolderTest, AFolderMadeLaterIsNoticed)
{
    IcsCalendarSource source(folder());
    std::optional<bool> readable;
    source.open([&](bool r) { readable = r; });
    ASSERT_TRUE(test::waitUntil([&] { return readable.has_value(); }));
    EXPECT_FALSE(*readable);
    int changes = 0;
    QObject::connect(&source, &CalendarSource::changed, [&] { ++changes; });
    write(QStringLiteral("a.ics"), calendar(event("UID:a\nDTSTART:20260310T100000Z\n")));
    EXPECT_TRUE(test::waitUntil([&] { return changes > 0; }));
}

// Plain events, `count` of them, one a second from `first`.
QByteArray plainEvents(int count, const QDateTime &first, const QByteArray &uid = "e")
{
    QByteArray body;
    body.reserve(qsizetype(count) * 80);
    for (int i = 0; i < count; ++i) {
        body += "BEGIN:VEVENT\r\nUID:" + uid + QByteArray::number(i) + "\r\nSUMMARY:Reunion\r\nDTSTART:"
                + first.addSecs(i).toString(QStringLiteral("yyyyMMddTHHmmssZ")).toLatin1() + "\r\nEND:VEVENT\r\n";
    }
    return body;
}

// Every event read and every occurrence made is work from the budget, not only the steps
// of rules: a text of plain events over it is refused whole. Under it, only the first
// occurrences that can be shown are kept, by start.
TEST(IcsCalendarSource, TheBudgetCountsEveryEventAndOnlyTheNextAreKept)
{
    CalendarLibraries *libraries = CalendarLibraries::load();
    ASSERT_TRUE(libraries);
    // Backwards in the text, with an all-day and a cancelled one before all of them.
    QByteArray body = event("UID:dia\nDTSTART;VALUE=DATE:20260310\n")
                      + event("UID:anulado\nSTATUS:CANCELLED\nDTSTART:20260310T080000Z\n");
    for (int i = 2999; i >= 0; --i)
        body += event("UID:e" + QByteArray::number(i) + "\nDTSTART:"
                      + from.addSecs(60 + i).toString(QStringLiteral("yyyyMMddTHHmmssZ")).toLatin1() + "\n");
    const QByteArray text = calendar(body);

    const QDateTime since = from.addDays(-1);
    const IcsExpansion over = libraries->parseIcs(text, since, to, 5000, 8);
    EXPECT_EQ(over.refused, IcsExpansion::Refused::overBudget);
    EXPECT_TRUE(over.events.isEmpty());

    const IcsExpansion read = libraries->parseIcs(text, since, to, 1000000, 8);
    ASSERT_EQ(read.refused, IcsExpansion::Refused::no);
    EXPECT_GE(read.unitsUsed, 6000) << "each event read and each occurrence made counts";
    ASSERT_EQ(read.events.size(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(read.events[i].id, QStringLiteral("e%1").arg(i));
    EXPECT_EQ(read.lastKept, from.addSecs(67)) << "later windows know to read again";

    // Without a number to keep: every occurrence, in the order of the text.
    const IcsExpansion all = libraries->parseIcs(text, since, to, 1000000, 0);
    ASSERT_EQ(all.events.size(), 3002);
    EXPECT_EQ(all.events[0].id, QStringLiteral("dia"));
    EXPECT_EQ(all.events[2].id, QStringLiteral("e2999"));
}

qint64 peakKilobytes()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A calendar of 380,000 plain events just under the size cap: read within the budget, only
// its next events are handed on, and memory follows what is kept (libical's tree of the
// whole file took near 600 MB; read an event at a time, the peak grows by some 30 MB, and
// by at most the sanitizer's quarantine of freed blocks in the checked build).
TEST_F(IcsFolderTest, ABigCalendarHandsOnOnlyItsNextEvents)
{
    {
        QByteArray big = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//ES\r\n";
        big += plainEvents(380000, from.addSecs(120));
        big += "END:VCALENDAR\r\n";
        ASSERT_GT(big.size(), 28 * 1024 * 1024);
        ASSERT_LT(big.size(), 32 * 1024 * 1024);
        write(QStringLiteral("grande.ics"), big);
    }
    write(QStringLiteral("otro.ics"), calendar(event("UID:otro\nDTSTART:20260310T080203Z\n")));
    const qint64 before = peakKilobytes();
    const auto events = IcsCalendarSource::read(folder(), from, to);
    EXPECT_LT(peakKilobytes() - before, 450 * 1024) << "kilobytes more at the peak";
    ASSERT_EQ(events.size(), 64);
    EXPECT_EQ(events[0].id, QStringLiteral("e0"));
    EXPECT_EQ(events[0].start, from.addSecs(120));
    EXPECT_EQ(events[1].id, QStringLiteral("e1"));
    EXPECT_EQ(events[3].id, QStringLiteral("e3"));
    EXPECT_EQ(events[3].start, events[4].start);
    EXPECT_EQ(events[4].id, QStringLiteral("otro")) << "after the big file's event of the same start";
}

// 40,000 masters sharing one uid, each with an excluded date, and 40,000 moved occurrences
// of it: the moves are noted once and looked up, never copied into each master's
// exclusions, so the file is read in a moment and an event of another file still comes.
TEST_F(IcsFolderTest, ManyMastersOfOneUidDoNotHoldBackTheOtherFiles)
{
    {
        QByteArray body;
        for (int i = 0; i < 40000; ++i)
            body += "BEGIN:VEVENT\r\nUID:mismo\r\nDTSTART:20250101T000000Z\r\nRRULE:FREQ=DAILY\r\n"
                    "EXDATE:20250102T000000Z\r\nEND:VEVENT\r\n";
        const QDateTime moved = utc("2025-01-01T00:00:00Z");
        for (int i = 0; i < 40000; ++i) {
            // Each a different moment: the moved set holds all 40,000.
            const QByteArray when =
                moved.addDays(i % 400).addSecs(i).toString(QStringLiteral("yyyyMMddTHHmmssZ")).toLatin1();
            body += "BEGIN:VEVENT\r\nUID:mismo\r\nRECURRENCE-ID:" + when + "\r\nDTSTART:" + when + "\r\nEND:VEVENT\r\n";
        }
        write(QStringLiteral("a-cuadratico.ics"), calendar(body));
    }
    write(QStringLiteral("b-real.ics"), calendar(event("UID:real\nDTSTART:20260310T080500Z\n")));
    test::ExpectedQtWarning skipped(QStringLiteral("calendar file skipped"), test::ExpectedQtWarning::Presence::Allowed);
    const auto events = test::endsWithin([where = folder()] { return IcsCalendarSource::read(where, from, to); },
                                         std::chrono::seconds(60));
    ASSERT_TRUE(events.has_value()) << "the read takes minutes";
    ASSERT_FALSE(events->isEmpty());
    EXPECT_EQ(events->front().id, QStringLiteral("real"));
}

} // namespace
