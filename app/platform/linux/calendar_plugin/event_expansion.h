#pragma once

#include "platform/calendar_source.h"

#include "platform/linux/loaders/calendar_libraries.h"

#include <libical/ical.h>

#include <QDateTime>

#include <vector>

namespace velta {

// One occurrence with its end, so a later window can tell whether it overlaps.
struct Occurrence {
    CalendarEvent event;
    qint64 start; // seconds since the epoch
    qint64 end;   // the start when the event takes no time
};

enum class WindowMatch {
    starting,    // occurrences whose start is in the window
    overlapping, // occurrences under way in it too (one without duration when it starts inside)
};

// Work a caller allows, in units: an event read, an occurrence made, a moved occurrence
// noted, a step of a recurrence rule. Once spent the reading stops, and what it was
// reading is given up whole.
struct ExpansionBudget {
    qint64 units = 0; // left
    bool spent = false;

    bool take(qint64 n = 1)
    {
        if (!spent && (units -= n) < 0)
            spent = true;
        return !spent;
    }
};

// Whether an occurrence overlaps [from, to].
inline bool overlaps(const Occurrence &o, qint64 from, qint64 to)
{
    return o.start <= to && (o.end > from || (o.end == o.start && o.start >= from));
}

// The occurrences of the VEVENTs of one VCALENDAR in [from, to], recurrences expanded
// (RRULE, RDATE, EXDATE, moved or cancelled occurrences by RECURRENCE-ID). TZIDs are
// looked up among the calendar's VTIMEZONEs first, then in the zone database; floating
// times are local. Each rule gives at most a fixed number of occurrences: when one was
// cut short in the window, `completeUntil` is lowered to the last start it reached, as the
// list is whole only up to there; a rule given up before the window lowers nothing. With a
// budget, the work is taken from it; once it is spent the caller gives up what it read.
void expandEvents(icalcomponent *calendar, const QColor &colour, const QDateTime &from, const QDateTime &to,
                  WindowMatch match, std::vector<Occurrence> &out, QDateTime *completeUntil,
                  ExpansionBudget *budget = nullptr);

// One iCalendar text read for a window, as `CalendarLibraries::parseIcs` describes. The
// events are parsed one at a time, never as one tree, so memory follows what is kept.
IcsExpansion expandIcs(const QByteArray &text, const QDateTime &from, const QDateTime &to, qint64 maxUnits, int keep);

} // namespace velta
