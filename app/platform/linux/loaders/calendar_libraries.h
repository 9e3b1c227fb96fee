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

// One iCalendar text's occurrences starting in a window.
struct IcsExpansion {
    QList<CalendarEvent> events;
    QDateTime completeUntil; // the list is whole up to here (a rule was cut short after it)
    qint64 stepsUsed = 0;    // steps of recurrence rules taken
    int rulesSkipped = 0;    // rules left out once the steps allowed were spent
};

// What the calendar sources need of libical: iCalendar files and the calendar service's
// events are expanded by it. The calendars are read now and then on a worker, so it lives
// in a plugin of its own ("calendar"), loaded at the first read of a calendar.
class CalendarLibraries {
public:
    virtual ~CalendarLibraries() = default;

    // The occurrences starting in [from, to] in one iCalendar text, taking at most
    // `maxSteps` steps of its recurrence rules. The text must be bounded in size and
    // nesting before it comes here: libical frees its tree recursively.
    virtual IcsExpansion parseIcs(const QByteArray &text, const QDateTime &from, const QDateTime &to, qint64 maxSteps) = 0;
    virtual std::unique_ptr<CalendarService> calendarService(std::function<void(quint64 generation)> changed) = 0;

    // The plugin's libraries; none when it is missing. Slow the first time in a process:
    // call it off the main thread.
    static CalendarLibraries *load();
};

} // namespace velta

#define VeltaCalendarLibraries_iid "org.velta.CalendarLibraries/2"
Q_DECLARE_INTERFACE(velta::CalendarLibraries, VeltaCalendarLibraries_iid)
