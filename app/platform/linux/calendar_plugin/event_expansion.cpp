#include "platform/linux/calendar_plugin/event_expansion.h"

#include "platform/linux/calendar_plugin/calendar_plugin.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <memory>
#include <optional>

namespace velta {

namespace {

// A rule that yields more occurrences than this before reaching the window (a
// minutely rule started years ago) is given up on rather than followed for seconds.
constexpr int maxStepsPerRule = 200000;
// Occurrences of one rule taken from a window: a rule every second would give 43,200 in
// twelve hours, and the earliest ones are those anyone looks at (the window is read again
// every half minute).
constexpr int maxOccurrencesPerRule = 100;

struct ComponentDeleter {
    void operator()(icalcomponent *c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

// Gives a time the zone its TZID names: a VTIMEZONE of the file first, else the
// system's zone database. An unknown TZID leaves the time floating (local).
icaltimetype zoned(icalcomponent *comp, icalproperty *prop, icaltimetype t)
{
    if (t.is_date || icaltime_is_utc(t))
        return t;
    icalparameter *param = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER);
    if (!param)
        return t;
    const char *tzid = icalparameter_get_tzid(param);
    if (!tzid)
        return t;
    icaltimezone *zone = nullptr;
    for (icalcomponent *c = comp; c && !zone; c = icalcomponent_get_parent(c))
        zone = icalcomponent_get_timezone(c, tzid);
    if (!zone)
        zone = icaltimezone_get_builtin_timezone_from_tzid(tzid);
    if (!zone)
        zone = icaltimezone_get_builtin_timezone(tzid);
    if (zone)
        t = icaltime_set_timezone(&t, zone);
    return t;
}

std::optional<QDateTime> toDateTime(icaltimetype t)
{
    if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t))
        return std::nullopt;
    // The date is read after the move to UTC, with the time: a zoned time late or early
    // in its day has another date in UTC.
    if (!t.is_date && !icaltime_is_utc(t) && t.zone)
        t = icaltime_convert_to_zone(t, icaltimezone_get_utc_timezone());
    const QDate date(t.year, t.month, t.day);
    if (!date.isValid())
        return std::nullopt;
    if (t.is_date)
        return QDateTime(date, QTime(0, 0));
    const QTime time(t.hour, t.minute, t.second);
    if (!time.isValid())
        return std::nullopt;
    return QDateTime(date, time, icaltime_is_utc(t) ? Qt::UTC : Qt::LocalTime);
}

std::optional<QDateTime> propertyTime(icalcomponent *comp, icalproperty *prop, icaltimetype t)
{
    return toDateTime(zoned(comp, prop, t));
}

QColor calendarColour(icalcomponent *calendar)
{
    icalproperty *prop = icalcomponent_get_first_property(calendar, ICAL_COLOR_PROPERTY);
    if (!prop)
        return {};
    const char *text = icalproperty_get_color(prop);
    if (!text)
        return {};
    // CSS colour names and #rrggbb, as calendar programs write them.
    QColor colour = QColor::fromString(QString::fromUtf8(text).trimmed());
    return colour.isValid() ? colour : QColor();
}

QString text(const char *value)
{
    return value ? QString::fromUtf8(value) : QString();
}

// Whether a rule has no BY parts: every step of its interval is an occurrence.
bool isPlain(const icalrecurrencetype &rule)
{
    for (const short *part : {rule.by_second, rule.by_minute, rule.by_hour, rule.by_day, rule.by_month_day,
                              rule.by_year_day, rule.by_week_no, rule.by_month, rule.by_set_pos})
        if (part[0] != ICAL_RECURRENCE_ARRAY_MAX)
            return false;
    return true;
}

// `from` as a time of the same kind as `dtstart` (date or date-time, in its zone, in UTC
// or floating), for starting a rule's iteration there.
icaltimetype iterationStart(const QDateTime &from, const icaltimetype &dtstart)
{
    icaltimetype t;
    if (dtstart.zone || icaltime_is_utc(dtstart)) {
        t = icaltime_from_timet_with_zone(time_t(from.toSecsSinceEpoch()), 0, icaltimezone_get_utc_timezone());
        if (!icaltime_is_utc(dtstart))
            t = icaltime_convert_to_zone(t, const_cast<icaltimezone *>(dtstart.zone));
    } else {
        const QDateTime local = from.toLocalTime();
        t = icaltime_null_time();
        t.year = local.date().year();
        t.month = local.date().month();
        t.day = local.date().day();
        t.hour = local.time().hour();
        t.minute = local.time().minute();
        t.second = local.time().second();
    }
    if (dtstart.is_date) {
        t.is_date = 1;
        t.hour = t.minute = t.second = 0;
    }
    return t;
}

// The occurrences of one master event (no RECURRENCE-ID) whose start is in [from, to],
// leaving out excluded dates and occurrences that `moved` holds (they come as events of
// their own).
QList<QDateTime> occurrences(icalcomponent *event, const QSet<QDateTime> &moved, const QDateTime &from,
                             const QDateTime &to, bool *allDay, QDateTime *completeUntil, ExpansionBudget *budget)
{
    QList<QDateTime> starts;
    icalproperty *startProp = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
    if (!startProp)
        return starts;
    icaltimetype dtstart = zoned(event, startProp, icalproperty_get_dtstart(startProp));
    std::optional<QDateTime> first = toDateTime(dtstart);
    if (!first)
        return starts;
    *allDay = dtstart.is_date;

    QSet<QDateTime> excluded = moved;
    for (icalproperty *p = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
        if (std::optional<QDateTime> t = propertyTime(event, p, icalproperty_get_exdate(p)))
            excluded.insert(*t);
    }

    QSet<QDateTime> taken;
    auto add = [&](const QDateTime &start) {
        if (start >= from && start <= to && !excluded.contains(start) && !taken.contains(start)) {
            taken.insert(start);
            starts.append(start);
        }
    };

    add(*first); // DTSTART is always an occurrence, whatever the rule says
    for (icalproperty *p = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); p;
         p = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
        if (budget && budget->steps <= 0) {
            ++budget->rulesSkipped;
            continue;
        }
        const icalrecurrencetype rule = icalproperty_get_rrule(p);
        // A rule that began long ago is walked from a little before the window (a day, an
        // hour for rules that repeat within the day), not from its first date: a rule every
        // second since 1990 would never get there. Rules with a COUNT must be counted from
        // the start (the library refuses, and the step cap holds).
        const qint64 unit = rule.freq == ICAL_SECONDLY_RECURRENCE   ? 1
                            : rule.freq == ICAL_MINUTELY_RECURRENCE ? 60
                            : rule.freq == ICAL_HOURLY_RECURRENCE   ? 3600
                                                                    : 0;
        icalrecur_iterator *it = nullptr;
        if (unit > 0 && rule.count == 0 && *first < from.addSecs(-3600)) {
            // On one of the rule's own steps: the library counts an interval within the day
            // from midnight when told to start elsewhere. A plain rule (no BY parts) starts
            // afresh at its first step in the window, as every step is an occurrence;
            // others are told to start on a step an hour before.
            const qint64 period = unit * std::max(1, int(rule.interval));
            if (isPlain(rule)) {
                const qint64 steps = (first->secsTo(from) + period - 1) / period;
                it = icalrecur_iterator_new(rule, iterationStart(first->addSecs(steps * period), dtstart));
            } else if ((it = icalrecur_iterator_new(rule, dtstart))) {
                const qint64 steps = first->secsTo(from.addSecs(-3600)) / period;
                icalrecur_iterator_set_start(it, iterationStart(first->addSecs(steps * period), dtstart));
            }
        } else if ((it = icalrecur_iterator_new(rule, dtstart)) && *first < from.addDays(-1)) {
            icalrecur_iterator_set_start(it, iterationStart(from.addDays(-1), dtstart));
        }
        if (!it)
            continue;
        const qsizetype before = starts.size();
        bool ended = false;
        bool spent = false;
        QDateTime reached;
        for (int step = 0; step < maxStepsPerRule && starts.size() - before < maxOccurrencesPerRule; ++step) {
            if (budget && budget->steps-- <= 0) {
                spent = true;
                ++budget->rulesSkipped;
                break;
            }
            icaltimetype next = icalrecur_iterator_next(it);
            if (!next.is_date && !icaltime_is_utc(next))
                next.zone = dtstart.zone;
            std::optional<QDateTime> start = icaltime_is_null_time(next) ? std::nullopt : toDateTime(next);
            if (!start || *start > to) {
                ended = true;
                break;
            }
            reached = *start;
            add(*start);
        }
        icalrecur_iterator_free(it);
        if (!ended && !spent && reached.isValid() && reached >= from && reached < *completeUntil)
            *completeUntil = reached;
    }
    for (icalproperty *p = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
        icaldatetimeperiodtype rdate = icalproperty_get_rdate(p);
        icaltimetype t = icaltime_is_null_time(rdate.time) ? rdate.period.start : rdate.time;
        if (std::optional<QDateTime> start = propertyTime(event, p, t))
            add(*start);
    }
    std::sort(starts.begin(), starts.end());
    return starts;
}

// How long an event lasts: to its DTEND, or for its DURATION; a day when it has neither
// and starts on a date, no time otherwise.
qint64 durationOf(icalcomponent *event, const QDateTime &start, bool allDay)
{
    if (icalproperty *p = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
        std::optional<QDateTime> end = propertyTime(event, p, icalproperty_get_dtend(p));
        return end ? std::max<qint64>(0, start.secsTo(*end)) : 0;
    }
    if (icalproperty *p = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY))
        return std::max(0, icaldurationtype_as_int(icalproperty_get_duration(p)));
    return allDay ? 86400 : 0;
}

} // namespace

void expandEvents(icalcomponent *calendar, const QColor &colour, const QDateTime &from, const QDateTime &to,
                  WindowMatch match, std::vector<Occurrence> &out, QDateTime *completeUntil, ExpansionBudget *budget)
{
    const qint64 windowFrom = from.toSecsSinceEpoch();
    const qint64 windowTo = to.toSecsSinceEpoch();

    // Occurrences moved or cancelled one by one, by uid.
    QHash<QString, QSet<QDateTime>> moved;
    for (icalcomponent *e = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); e;
         e = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        icalproperty *rid = icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY);
        if (!rid)
            continue;
        if (std::optional<QDateTime> t = propertyTime(e, rid, icalproperty_get_recurrenceid(rid)))
            moved[text(icalcomponent_get_uid(e))].insert(*t);
    }

    for (icalcomponent *e = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); e;
         e = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        icalproperty *startProp = icalcomponent_get_first_property(e, ICAL_DTSTART_PROPERTY);
        if (!startProp)
            continue;
        const icaltimetype dtstart = zoned(e, startProp, icalproperty_get_dtstart(startProp));
        const std::optional<QDateTime> first = toDateTime(dtstart);
        if (!first)
            continue;
        CalendarEvent base;
        base.id = text(icalcomponent_get_uid(e));
        base.title = text(icalcomponent_get_summary(e));
        base.cancelled = icalcomponent_get_status(e) == ICAL_STATUS_CANCELLED;
        base.colour = colour;
        base.allDay = dtstart.is_date;
        const qint64 duration = durationOf(e, *first, base.allDay);
        // Occurrences under way in the window started up to one duration before it.
        const QDateTime lower = match == WindowMatch::overlapping ? from.addSecs(-duration) : from;
        QList<QDateTime> starts;
        if (icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY)) {
            if (*first >= lower && *first <= to)
                starts.append(*first);
        } else {
            starts = occurrences(e, moved.value(base.id), lower, to, &base.allDay, completeUntil, budget);
        }
        for (const QDateTime &start : starts) {
            Occurrence o{base, start.toSecsSinceEpoch(), start.toSecsSinceEpoch() + duration};
            if (match == WindowMatch::overlapping && !overlaps(o, windowFrom, windowTo))
                continue;
            o.event.start = start;
            out.push_back(std::move(o));
        }
    }
}

IcsExpansion CalendarPlugin::parseIcs(const QByteArray &text, const QDateTime &from, const QDateTime &to,
                                      qint64 maxSteps)
{
    IcsExpansion out;
    out.completeUntil = to;
    ComponentPtr root(icalparser_parse_string(text.constData()));
    if (!root)
        return out;
    std::vector<Occurrence> found;
    ExpansionBudget budget{maxSteps, 0};
    icalcomponent *top = root.get();
    if (icalcomponent_isa(top) == ICAL_VCALENDAR_COMPONENT) {
        expandEvents(top, calendarColour(top), from, to, WindowMatch::starting, found, &out.completeUntil, &budget);
    } else if (icalcomponent_isa(top) == ICAL_XROOT_COMPONENT) {
        for (icalcomponent *c = icalcomponent_get_first_component(top, ICAL_VCALENDAR_COMPONENT); c;
             c = icalcomponent_get_next_component(top, ICAL_VCALENDAR_COMPONENT))
            expandEvents(c, calendarColour(c), from, to, WindowMatch::starting, found, &out.completeUntil, &budget);
    }
    out.stepsUsed = maxSteps - std::max<qint64>(budget.steps, 0);
    out.rulesSkipped = budget.rulesSkipped;
    out.events.reserve(qsizetype(found.size()));
    for (Occurrence &o : found)
        out.events.append(std::move(o.event));
    return out;
}

} // namespace velta
