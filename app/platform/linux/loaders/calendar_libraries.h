#pragma once

#include "platform/calendar_source.h"

#include <QtPlugin>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>

namespace velta {

// The desktop's calendar service, on a thread of its own: every call returns at once and
// its answer comes on that thread. Destroying it cancels what is under way and waits for
// the thread.
class CalendarService {
public:
    virtual ~CalendarService() = default;
    // `done` tells whether a calendar opened; changes later call the service's `changed`
    // with this `generation`.
    virtual void open(quint64 generation, std::function<void(bool readable)> done) = 0;
    virtual void events(std::time_t from, std::time_t to, std::function<void(QList<CalendarEvent>)> done) = 0;
    virtual void close() = 0;
    // What `events` would answer, when nothing changed since a read of the open of
    // `generation` that covered [from, to]; none otherwise. Callable from any thread, and
    // it never waits for the service, so a periodic read costs no trip to it.
    virtual std::optional<QList<CalendarEvent>> cached(quint64 generation, std::time_t from, std::time_t to) = 0;
};

// iCalendar text deeper than this is refused before libical sees it: no real calendar nests
// more than a handful of components (VCALENDAR, VEVENT, VALARM), and libical frees its tree
// recursively, so a deep one would overflow the stack.
constexpr int maxIcsNesting = 100;

// What one iCalendar text gave for a window.
struct IcsExpansion {
    QList<CalendarEvent> events;
    QDateTime completeUntil; // the list is whole up to here (a rule was cut short after it)
    // With a number to keep, when more could be shown than were kept: the start of the last
    // one kept. Later windows that start after it need the text read again.
    QDateTime lastKept;
    qint64 unitsUsed = 0; // work done, in the units of the budget
    enum class Refused { no, tooDeep, overBudget };
    Refused refused = Refused::no; // then `events` is empty
};
// What the calendar sources need of libical: iCalendar files and the calendar service's
// events are expanded by it. The calendars are read now and then on a worker, so it lives
// in a plugin of its own ("calendar"), loaded at the first read of a calendar.
class CalendarLibraries {
public:
    virtual ~CalendarLibraries() = default;

    // The occurrences starting in [from, to] in one iCalendar text, which must be bounded
    // in size. Refused whole when nested deeper than libical can free, or when it takes
    // more than `maxUnits` of work (a unit is an event read, an occurrence made, a moved
    // occurrence noted or a step of a recurrence rule). With `keep` > 0 only the first
    // `keep` occurrences that can be shown (neither all-day nor cancelled) are kept, by
    // start and then in the order of the text; otherwise every occurrence, in that order.
    virtual IcsExpansion parseIcs(const QByteArray &text, const QDateTime &from, const QDateTime &to, qint64 maxUnits,
                                  int keep) = 0;
    virtual std::unique_ptr<CalendarService> calendarService(std::function<void(quint64 generation)> changed) = 0;

    // The plugin's libraries; none when it is missing. Slow the first time in a process:
    // call it off the main thread.
    static CalendarLibraries *load();
};

} // namespace velta

#define VeltaCalendarLibraries_iid "org.velta.CalendarLibraries/3"
Q_DECLARE_INTERFACE(velta::CalendarLibraries, VeltaCalendarLibraries_iid)
