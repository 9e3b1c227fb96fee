/*
 * Drives EventsStore with calendars held in memory and a clock the test sets, then, in the last
 * two tests, with .ics files and the real clock. An in-memory calendar answers inside the call, so
 * a test can check the effect of a start or a change on the very next line. Where an answer has to
 * come late, the callback is kept and the test runs it by hand. The store's own callbacks fill
 * counters and lists that show what it reported.
 */
#include "events/events_store.h"
#include "design/outside_text.h"

#include "platform/linux/files/ics_calendar_source.h"
#include "temp_home.h"
#include "wait.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// A calendar held in memory. Opening answers at once unless told to hold the answer.
class FakeSource : public CalendarSource {
public:
    bool readable = true;
    bool holdOpen = false;
    int opens = 0;
    int queries = 0;
    // Handed over whole whatever window is asked for, so leaving out past events is up to the
    // store.
    QList<CalendarEvent> events_;
    // Holds just the latest answer: another open() replaces it, so a test that needs the older one
    // must move it out first.
    std::function<void(bool)> heldOpen;
    QDateTime lastFrom, lastTo;

    void open(std::function<void(bool)> done) override
    {
        ++opens;
        if (holdOpen)
            heldOpen = std::move(done);
        else
            done(readable);
    }
    void events(const QDateTime &from, const QDateTime &to, std::function<void(QList<CalendarEvent>)> done) override
    {
        ++queries;
        lastFrom = from;
        lastTo = to;
        if (holdEvents)
            heldEvents.append(std::move(done));
        else
            done(events_);
    }
    bool holdEvents = false;
    // Oldest first, one entry for each read not yet answered.
    QList<std::function<void(QList<CalendarEvent>)>> heldEvents;
    // Leaves held answers alone, so a test can still deliver one after the store was stopped.
    void close() override {}
};

const QDateTime t0 = QDateTime(QDate(2026, 3, 10), QTime(9, 0), Qt::UTC);

// Events made without an id share "e1", so the same meeting at another time is just another start.
CalendarEvent at(const QDateTime &start, const QString &id = QStringLiteral("e1"), const QString &title = QStringLiteral("Reunión"))
{
    return CalendarEvent{id, title, start, false, false, QColor(Qt::red)};
}

class EventsStoreTest : public ::testing::Test {
protected:
    EventsStoreTest()
    {
        auto fake = std::make_unique<FakeSource>();
        // The store takes ownership of the source, so this pointer is good only while `store`
        // lives.
        source = fake.get();
        EventsStore::Sources sources;
        sources.push_back(std::move(fake));
        // Reads the fixture's `now` at each call, so assigning to it is enough to move the store's
        // time.
        store = std::make_unique<EventsStore>(std::move(sources), [this] { return now; });
        store->onLiveChange = [this] { ++liveChanges; };
        // Cutting the last two characters leaves id@start, so both announcements of one event add
        // equal entries and the tests can count them.
        store->onAnnounce = [this](const UpcomingEvent &e) { announced.append(EventsStore::announcementKey(e, 0).chopped(2)); };
    }

    // Moves the clock and lets the calendar change, which refreshes a running store.
    void refreshAt(const QDateTime &moment)
    {
        // The clock goes first, because the signal makes the store refresh at once.
        now = moment;
        Q_EMIT source->changed();
    }

    QDateTime now = t0;
    FakeSource *source;
    std::unique_ptr<EventsStore> store;
    int liveChanges = 0;
    QStringList announced; // id@start of each announcement
};

TEST_F(EventsStoreTest, AsksForTheWindowAndChoosesTheEarliestKeptEvent)
{
    CalendarEvent allDay = at(t0.addSecs(60), QStringLiteral("allday"));
    allDay.allDay = true;
    CalendarEvent cancelled = at(t0.addSecs(60), QStringLiteral("cancelled"));
    cancelled.cancelled = true;
    // "old" began 61 s ago, one second too long. "first" and "second" start together, and the one
    // listed first is chosen.
    source->events_ = {at(t0.addSecs(-61), QStringLiteral("old")), allDay, cancelled, at(t0.addSecs(3600), QStringLiteral("later")),
                       at(t0.addSecs(600), QStringLiteral("first")), at(t0.addSecs(600), QStringLiteral("second"))};
    store->start();
    // The window reaches from a minute back, for an event that has just begun, to twelve hours
    // ahead (43200 s).
    EXPECT_EQ(source->lastFrom, t0.addSecs(-60));
    EXPECT_EQ(source->lastTo, t0.addSecs(43200));
    ASSERT_TRUE(store->next());
    EXPECT_EQ(store->next()->id, QStringLiteral("first"));
    EXPECT_EQ(store->next()->title, QStringLiteral("Reunión"));
    EXPECT_EQ(store->next()->colour, QColor(Qt::red));

    // All-day and cancelled events never become next, even alone.
    source->events_ = {allDay, cancelled};
    refreshAt(t0);
    EXPECT_FALSE(store->next());
}

TEST_F(EventsStoreTest, AnEventStaysNextUntilAMinuteAfterItsStart)
{
    source->events_ = {at(t0, QStringLiteral("now")), at(t0.addSecs(1800), QStringLiteral("after"))};
    store->start();
    refreshAt(t0.addSecs(59));
    EXPECT_EQ(store->next()->id, QStringLiteral("now"));
    refreshAt(t0.addSecs(61));
    EXPECT_EQ(store->next()->id, QStringLiteral("after"));
}

TEST_F(EventsStoreTest, LiveUnderElevenMinutesAndAnnouncedAtTenAndAtTheStart)
{
    // 630 s count as eleven minutes, since a started minute is rounded up; live begins below that.
    source->events_ = {at(t0.addSecs(630))};
    store->start();
    // 10 min 30 s: eleven minutes away, neither live nor announced.
    EXPECT_EQ(liveChanges, 0);
    EXPECT_TRUE(announced.isEmpty());

    refreshAt(t0.addSecs(30)); // exactly ten minutes away
    EXPECT_EQ(liveChanges, 1);
    EXPECT_EQ(announced.size(), 1);

    // 330 s and then 30 s before the start: between the two announcements nothing is reported.
    refreshAt(t0.addSecs(300));
    refreshAt(t0.addSecs(600)); // a later refresh of the same event changes nothing
    EXPECT_EQ(liveChanges, 1);
    EXPECT_EQ(announced.size(), 1);

    refreshAt(t0.addSecs(630)); // the start
    EXPECT_EQ(announced.size(), 2);
    // 30 s after the start the event is still next, but both of its announcements have been made.
    refreshAt(t0.addSecs(660));
    EXPECT_EQ(announced.size(), 2);

    refreshAt(t0.addSecs(700)); // over: no next, no longer live
    EXPECT_FALSE(store->next());
    EXPECT_EQ(liveChanges, 2);
}

TEST_F(EventsStoreTest, AnEventFirstSeenCloseToItsStartIsAnnouncedTwice)
{
    // Four minutes away, so the ten-minute mark is already past: the first announcement is made at
    // once and the second is left for the start.
    source->events_ = {at(t0.addSecs(240))};
    store->start();
    EXPECT_EQ(announced.size(), 1);
    refreshAt(t0.addSecs(240));
    EXPECT_EQ(announced.size(), 2);

    // Seen for the first time as it starts: both, on two refreshes.
    source->events_ = {at(t0.addSecs(600), QStringLiteral("e2"))};
    refreshAt(t0.addSecs(600));
    EXPECT_EQ(announced.size(), 3);
    // A refresh makes one announcement at most for the event, so the second comes ten seconds
    // later and the third refresh adds none.
    refreshAt(t0.addSecs(610));
    EXPECT_EQ(announced.size(), 4);
    refreshAt(t0.addSecs(620));
    EXPECT_EQ(announced.size(), 4);
}

TEST_F(EventsStoreTest, ADailyMeetingIsAnnouncedEveryDay)
{
    source->events_ = {at(t0.addSecs(300))};
    store->start();
    refreshAt(t0.addSecs(300));
    ASSERT_EQ(announced.size(), 2);

    // Same id, one day later. Five minutes before it the first announcement is due again, because
    // what was announced is remembered by start as well as by id.
    source->events_ = {at(t0.addDays(1).addSecs(300))};
    refreshAt(t0.addDays(1));
    EXPECT_EQ(announced.size(), 3);
    EXPECT_NE(announced[2], announced[0]);
}

TEST_F(EventsStoreTest, AnEventWithoutIdOrTitleKeepsOneIdAcrossRefreshes)
{
    source->events_ = {at(t0.addSecs(300), QString(), QString())};
    store->start();
    ASSERT_TRUE(store->next());
    EXPECT_EQ(store->next()->title, QStringLiteral("Evento"));
    // The store makes up this id. If it changed from one refresh to the next, the event would look
    // new and be announced again.
    const QString id = store->next()->id;
    EXPECT_FALSE(id.isEmpty());
    refreshAt(t0.addSecs(30));
    EXPECT_EQ(store->next()->id, id);
    EXPECT_EQ(announced.size(), 1); // not announced anew as a "new" event
}

// A title of one word under hundreds of thousands of combining marks is kept cut, so
// no view ever holds or shapes the whole of it; its id is the one the whole title gives.
TEST_F(EventsStoreTest, AHugeTitleIsKeptCutAndKeepsItsId)
{
    const QString huge = QStringLiteral("Reunion") + QString(400000, QChar(0x0301));
    source->events_ = {at(t0.addSecs(300), QString(), huge)};
    store->start();
    ASSERT_TRUE(store->next());
    EXPECT_LE(store->next()->title.size(), OutsideText::maxUnits);
    // The marks all belong to the "n", so the cut may take that letter with them; only the text
    // before it is sure to stay.
    EXPECT_TRUE(store->next()->title.startsWith(QStringLiteral("Reunio")));
    // Worked out from the uncut title and the start, so the cut must not come before the id is
    // made.
    EXPECT_EQ(store->next()->id, EventsStore::syntheticId(huge, t0.addSecs(300)));
}

TEST_F(EventsStoreTest, StopClearsAndReportsAndAStartAfterItDoesNotAnnounceAgain)
{
    source->events_ = {at(t0.addSecs(300))};
    store->start();
    ASSERT_EQ(announced.size(), 1);
    // Counted from here, since the event is already live and has been reported as such.
    const int before = liveChanges;
    store->stop();
    EXPECT_FALSE(store->next());
    EXPECT_FALSE(store->isRunning());
    EXPECT_EQ(liveChanges, before + 1);

    // Stopping a stopped store still reports.
    store->stop();
    EXPECT_EQ(liveChanges, before + 2);

    // A stopped store follows no calendar change.
    const int queries = source->queries;
    Q_EMIT source->changed();
    EXPECT_EQ(source->queries, queries);

    store->start();
    EXPECT_TRUE(store->next());
    // Stopping forgets the next event but not what was announced; otherwise switching the store
    // off and on would repeat it.
    EXPECT_EQ(announced.size(), 1);
}

TEST_F(EventsStoreTest, NoReadableSourceIsAccessDeniedAndTheNextStartAsksAgain)
{
    source->readable = false;
    QSignalSpy denied(store.get(), &EventsStore::accessDeniedChanged);
    store->start();
    EXPECT_TRUE(store->accessDenied());
    EXPECT_FALSE(store->isRunning());
    // A source that refused to open is not asked for events.
    EXPECT_EQ(source->queries, 0);

    source->readable = true;
    source->events_ = {at(t0.addSecs(3600))};
    store->stop();
    store->start();
    EXPECT_EQ(source->opens, 2);
    EXPECT_FALSE(store->accessDenied());
    EXPECT_TRUE(store->next());
    // One change to denied and one back; the stop and start in between add no others.
    EXPECT_EQ(denied.count(), 2);
}

TEST_F(EventsStoreTest, StartingTwiceWhileOpeningMakesOneRunningRefresh)
{
    source->holdOpen = true;
    store->start();
    store->start();
    EXPECT_EQ(source->opens, 1);

    // Switched off and on before the answer: only the newest start counts.
    store->stop();
    // Must be moved out before the next start, whose open() overwrites it.
    auto stale = std::move(source->heldOpen);
    store->start();
    EXPECT_EQ(source->opens, 2);
    // This answer belongs to the start that stop() cancelled, so even a readable one must not set
    // the store running.
    stale(true);
    EXPECT_FALSE(store->isRunning());

    source->heldOpen(true);
    EXPECT_TRUE(store->isRunning());
    const int queries = source->queries;
    Q_EMIT source->changed();
    EXPECT_EQ(source->queries, queries + 1); // one refresh per change, not two
    store->start();
    EXPECT_EQ(source->opens, 2);
}

// A read slower than the refresh interval is let finish and its answer counts; what asked
// for a read meanwhile makes one more read after it, never a queue of them.
TEST_F(EventsStoreTest, ASlowReadCountsAndIsNeverQueuedBehind)
{
    source->holdEvents = true;
    source->events_ = {at(t0.addSecs(300), QStringLiteral("pronto"))};
    store->start();
    ASSERT_EQ(source->queries, 1);
    // Three changes, at 30, 60 and 90 s, while the first read has no answer yet.
    for (int i = 0; i < 3; ++i)
        refreshAt(t0.addSecs(30 * (i + 1)));
    EXPECT_EQ(source->queries, 1) << "a read was started behind the running one";

    // takeFirst removes the callback before it runs, which matters because running it starts the
    // next read and appends another. The three changes together cause that one read.
    source->heldEvents.takeFirst()(source->events_);
    ASSERT_TRUE(store->next());
    EXPECT_EQ(store->next()->id, QStringLiteral("pronto")) << "the slow answer was dropped";
    EXPECT_EQ(source->queries, 2) << "the changes meanwhile are read once more";
    // Nothing changed during the second read, so no third follows.
    source->heldEvents.takeFirst()(source->events_);
    EXPECT_EQ(source->queries, 2);
}

TEST(EventsStoreSources, ASlowSourceDoesNotHoldBackAReadableOneAndAddsItsEventsLater)
{
    auto slow = std::make_unique<FakeSource>();
    auto quick = std::make_unique<FakeSource>();
    FakeSource *slowSource = slow.get();
    slowSource->holdOpen = true;
    // Earlier than the quick source's event, so it must take over as next once its source opens.
    slowSource->events_ = {at(t0.addSecs(120), QStringLiteral("slow"))};
    quick->events_ = {at(t0.addSecs(600), QStringLiteral("quick"))};
    EventsStore::Sources sources;
    sources.push_back(std::move(slow));
    sources.push_back(std::move(quick));
    EventsStore store(std::move(sources), [] { return t0; });
    store.start();
    ASSERT_TRUE(store.next());
    EXPECT_EQ(store.next()->id, QStringLiteral("quick"));
    EXPECT_EQ(slowSource->queries, 0); // not asked before it is open

    // Opening a source late makes the store read it, with no signal and no new start.
    slowSource->heldOpen(true);
    EXPECT_EQ(store.next()->id, QStringLiteral("slow"));
}

TEST(EventsStoreWithFiles, AnEventInACalendarFileBecomesNextAndFollowsEdits)
{
    test::TempHome home;
    const QString folder = home.dataHome() + QStringLiteral("/velta/calendars");
    ASSERT_TRUE(QDir().mkpath(folder));
    auto write = [&](const QDateTime &start, const char *summary) {
        // QSaveFile writes a temporary file and renames it on commit, so the source never sees
        // half a calendar. Each edit thus replaces the file, and following it has to survive that.
        QSaveFile file(folder + QStringLiteral("/trabajo.ics"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nCOLOR:#34c759\r\nBEGIN:VEVENT\r\nUID:r1\r\nSUMMARY:");
        file.write(summary);
        file.write("\r\nDTSTART:" + start.toUTC().toString(QStringLiteral("yyyyMMddTHHmmssZ")).toLatin1()
                   + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
        ASSERT_TRUE(file.commit());
    };
    // This store runs on the real clock. Five minutes ahead is inside its window and past the
    // ten-minute mark, so one announcement is due at once.
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(300);
    write(start, "Revisión");

    EventsStore::Sources sources;
    sources.push_back(std::make_unique<IcsCalendarSource>(folder));
    EventsStore store(std::move(sources));
    QList<UpcomingEvent> announced;
    store.onAnnounce = [&](const UpcomingEvent &e) { announced.append(e); };
    store.start();
    ASSERT_TRUE(test::waitUntil([&] { return store.next().has_value(); }));
    EXPECT_EQ(store.next()->title, QStringLiteral("Revisión"));
    // The calendar's COLOR #34c759 in decimal: 0x34 is 52, 0xc7 is 199 and 0x59 is 89.
    EXPECT_EQ(store.next()->colour, QColor(52, 199, 89));
    // The file holds whole seconds, so the milliseconds of the current time are lost: 10:00:05.250
    // is read back as 10:00:05.000.
    EXPECT_EQ(store.next()->start, start.addMSecs(-start.time().msec()));
    ASSERT_EQ(announced.size(), 1);

    write(start, "Revisión movida");
    EXPECT_TRUE(test::waitUntil([&] { return store.next() && store.next()->title == QStringLiteral("Revisión movida"); }));
    QFile::remove(folder + QStringLiteral("/trabajo.ics"));
    EXPECT_TRUE(test::waitUntil([&] { return !store.next(); }));
}

// The calendars folder made only after the start, then deleted and made again: its
// events are read each time.
TEST(EventsStoreWithFiles, ACalendarsFolderMadeAfterTheStartIsRead)
{
    test::TempHome home;
    const QString folder = home.dataHome() + QStringLiteral("/velta/calendars");
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(600);
    auto write = [&](const char *summary) {
        // Made on each write, because the folder is missing at first and is deleted again halfway.
        ASSERT_TRUE(QDir().mkpath(folder));
        QSaveFile file(folder + QStringLiteral("/casa.ics"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:c1\r\nSUMMARY:");
        file.write(summary);
        file.write("\r\nDTSTART:" + start.toUTC().toString(QStringLiteral("yyyyMMddTHHmmssZ")).toLatin1()
                   + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
        ASSERT_TRUE(file.commit());
    };
    EventsStore::Sources sources;
    sources.push_back(std::make_unique<IcsCalendarSource>(folder));
    EventsStore store(std::move(sources));
    store.start();
    // A missing folder counts as no readable source. Waiting for this makes sure the store has met
    // that state before the folder appears.
    ASSERT_TRUE(test::waitUntil([&] { return store.accessDenied(); }));

    write("Primera");
    // No second start() is made: the source has to notice the new folder by itself, which also
    // clears the denied state.
    ASSERT_TRUE(test::waitUntil([&] { return store.next() && store.next()->title == QStringLiteral("Primera"); }));
    EXPECT_FALSE(store.accessDenied());

    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_TRUE(test::waitUntil([&] { return !store.next(); }));
    write("Segunda");
    EXPECT_TRUE(test::waitUntil([&] { return store.next() && store.next()->title == QStringLiteral("Segunda"); }));
}

} // namespace
