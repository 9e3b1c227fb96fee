#pragma once

#include "platform/calendar_source.h"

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

// Steps of recurrence rules a caller allows; rules met once it is spent are skipped.
struct ExpansionBudget {
    qint64 steps = 0; // left
    int rulesSkipped = 0;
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
// budget, each rule's steps are taken from it.
void expandEvents(icalcomponent *calendar, const QColor &colour, const QDateTime &from, const QDateTime &to,
                  WindowMatch match, std::vector<Occurrence> &out, QDateTime *completeUntil,
                  ExpansionBudget *budget = nullptr);

} // namespace velta
