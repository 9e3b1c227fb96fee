#include "platform/linux/calendar_plugin/event_expansion.h"

#include "platform/linux/calendar_plugin/calendar_plugin.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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
// their own). The moved set is shared by every master of its uid: looked up, not copied,
// or thousands of masters of one uid would each copy thousands of moves.
QList<QDateTime> occurrences(icalcomponent *event, const QSet<QDateTime> *moved, const QDateTime &from,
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

    QSet<QDateTime> excluded;
    for (icalproperty *p = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
        if (budget && !budget->take())
            return starts;
        if (std::optional<QDateTime> t = propertyTime(event, p, icalproperty_get_exdate(p)))
            excluded.insert(*t);
    }

    QSet<QDateTime> taken;
    auto add = [&](const QDateTime &start) {
        if (start >= from && start <= to && !excluded.contains(start) && !(moved && moved->contains(start))
            && !taken.contains(start)) {
            taken.insert(start);
            starts.append(start);
        }
    };

    add(*first); // DTSTART is always an occurrence, whatever the rule says
    for (icalproperty *p = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); p;
         p = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
        if (budget && budget->spent)
            return starts;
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
            if (budget && !budget->take()) {
                spent = true;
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
        if (budget && !budget->take())
            return starts;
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

// The occurrences of one VEVENT in the window, in order of start. `wanted` (start, all
// day, cancelled, index) is asked before an occurrence's texts are made; `take`
// (occurrence, index) receives it. False once the budget is spent.
template <class Wanted, class Take>
bool expandEvent(icalcomponent *e, const QSet<QDateTime> *moved, const QColor &colour, const QDateTime &from,
                 const QDateTime &to, WindowMatch match, QDateTime *completeUntil, ExpansionBudget *budget,
                 Wanted &&wanted, Take &&take)
{
    icalproperty *startProp = icalcomponent_get_first_property(e, ICAL_DTSTART_PROPERTY);
    if (!startProp)
        return true;
    const icaltimetype dtstart = zoned(e, startProp, icalproperty_get_dtstart(startProp));
    const std::optional<QDateTime> first = toDateTime(dtstart);
    if (!first)
        return true;
    const bool cancelled = icalcomponent_get_status(e) == ICAL_STATUS_CANCELLED;
    bool allDay = dtstart.is_date;
    const qint64 duration = durationOf(e, *first, allDay);
    // Occurrences under way in the window started up to one duration before it.
    const QDateTime lower = match == WindowMatch::overlapping ? from.addSecs(-duration) : from;
    QList<QDateTime> starts;
    if (icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY)) {
        if (*first >= lower && *first <= to)
            starts.append(*first);
    } else {
        starts = occurrences(e, moved, lower, to, &allDay, completeUntil, budget);
    }
    if (budget && budget->spent)
        return false;
    const qint64 windowFrom = from.toSecsSinceEpoch();
    const qint64 windowTo = to.toSecsSinceEpoch();
    std::optional<CalendarEvent> base; // its texts are made for the first occurrence wanted
    qint64 index = 0;
    for (const QDateTime &start : starts) {
        const qint64 at = start.toSecsSinceEpoch();
        Occurrence o{{}, at, at + duration};
        if (match == WindowMatch::overlapping && !overlaps(o, windowFrom, windowTo))
            continue;
        if (budget && !budget->take())
            return false;
        const qint64 i = index++;
        if (!wanted(at, allDay, cancelled, i))
            continue;
        if (!base) {
            base.emplace();
            base->id = text(icalcomponent_get_uid(e));
            base->title = text(icalcomponent_get_summary(e));
            base->cancelled = cancelled;
            base->colour = colour;
            base->allDay = allDay;
        }
        o.event = *base;
        o.event.start = start;
        take(std::move(o), i);
    }
    return true;
}

// Notes the moved or cancelled occurrence an event with a RECURRENCE-ID stands for.
bool noteMoved(icalcomponent *e, QHash<QString, QSet<QDateTime>> &moved, ExpansionBudget *budget)
{
    icalproperty *rid = icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY);
    if (!rid)
        return true;
    if (budget && !budget->take())
        return false;
    if (std::optional<QDateTime> t = propertyTime(e, rid, icalproperty_get_recurrenceid(rid)))
        moved[text(icalcomponent_get_uid(e))].insert(*t);
    return true;
}

const QSet<QDateTime> *movedOf(icalcomponent *e, const QHash<QString, QSet<QDateTime>> &moved)
{
    if (moved.isEmpty())
        return nullptr;
    const auto it = moved.constFind(text(icalcomponent_get_uid(e)));
    return it == moved.constEnd() ? nullptr : &*it;
}

// The deepest nesting of BEGIN and END lines; stops counting past `limit`.
int icsNesting(const QByteArray &text, int limit)
{
    int depth = 0;
    int deepest = 0;
    qsizetype at = 0;
    const qsizetype size = text.size();
    while (at < size) {
        const char *line = text.constData() + at;
        const qsizetype left = size - at;
        if (left >= 6 && qstrnicmp(line, "BEGIN:", 6) == 0) {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit)
                return deepest;
        } else if (left >= 4 && qstrnicmp(line, "END:", 4) == 0) {
            depth = std::max(0, depth - 1);
        }
        const qsizetype next = text.indexOf('\n', at);
        if (next < 0)
            break;
        at = next + 1;
    }
    return deepest;
}

// One VCALENDAR of a text, cut at its lines: its own properties and time zones (small,
// parsed as one), and where each of its VEVENTs lies in the text.
struct IcsCalendarText {
    struct Event {
        qsizetype begin = 0;
        qsizetype end = 0;
        bool mayBeMoved = false; // a RECURRENCE-ID line, or a folded line that may hide one
    };
    QByteArray head;
    std::vector<Event> events;
};

// Whether a line (without its end) is "BEGIN:<name>" or "END:<name>", any case.
bool icsMarks(const char *line, qsizetype length, const char *mark, const char *name = nullptr)
{
    const qsizetype markLength = qsizetype(qstrlen(mark));
    if (length < markLength || qstrnicmp(line, mark, uint(markLength)) != 0)
        return false;
    if (!name)
        return true;
    const qsizetype nameLength = qsizetype(qstrlen(name));
    return length - markLength == nameLength && qstrnicmp(line + markLength, name, uint(nameLength)) == 0;
}

// Calls `each` with every top-level VCALENDAR of `text`; stops when it returns false.
template <class Each>
void forEachIcsCalendar(const QByteArray &ics, qint64 *components, Each &&each)
{
    enum class Child { none, event, zone, other };
    IcsCalendarText calendar;
    bool inCalendar = false;
    int depth = 0; // 1 inside a VCALENDAR, 2 and more inside its components
    Child child = Child::none;
    qsizetype childBegin = 0;
    bool mayBeMoved = false;
    qsizetype at = 0;
    const qsizetype size = ics.size();
    while (at < size) {
        qsizetype next = ics.indexOf('\n', at);
        next = next < 0 ? size : next + 1;
        const char *line = ics.constData() + at;
        qsizetype length = next - at;
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
            --length;
        const bool begins = icsMarks(line, length, "BEGIN:");
        const bool ends = !begins && icsMarks(line, length, "END:");
        if (depth == 0) {
            if (begins) {
                ++depth;
                inCalendar = icsMarks(line, length, "BEGIN:", "VCALENDAR");
                if (inCalendar) {
                    calendar = {};
                    calendar.head = "BEGIN:VCALENDAR\r\n";
                }
            }
        } else if (depth == 1) {
            if (begins) {
                ++depth;
                ++*components;
                child = !inCalendar                                   ? Child::other
                        : icsMarks(line, length, "BEGIN:", "VEVENT")    ? Child::event
                        : icsMarks(line, length, "BEGIN:", "VTIMEZONE") ? Child::zone
                                                                        : Child::other;
                childBegin = at;
                mayBeMoved = false;
            } else if (ends) {
                depth = 0;
                if (inCalendar) {
                    inCalendar = false;
                    calendar.head += "END:VCALENDAR\r\n";
                    if (!each(calendar))
                        return;
                }
            } else if (inCalendar) {
                calendar.head.append(line, length).append("\r\n");
            }
        } else {
            if (begins) {
                ++depth;
            } else if (ends && --depth == 1) {
                if (child == Child::event)
                    calendar.events.push_back({childBegin, next, mayBeMoved});
                else if (child == Child::zone)
                    calendar.head.append(ics.constData() + childBegin, next - childBegin);
                child = Child::none;
            } else if (depth == 2 && child == Child::event
                       && (icsMarks(line, length, "RECURRENCE-ID") || (length > 0 && (line[0] == ' ' || line[0] == '\t')))) {
                mayBeMoved = true;
            }
        }
        at = next;
    }
    // A calendar cut short still gives the events that were whole.
    if (inCalendar) {
        calendar.head += "END:VCALENDAR\r\n";
        each(calendar);
    }
}

// One VEVENT of the text, parsed alone and held inside its calendar (for its time zones)
// while it is read.
class IcsEvent {
public:
    IcsEvent(icalcomponent *calendar, const QByteArray &ics, const IcsCalendarText::Event &where)
        : m_calendar(calendar)
    {
        const QByteArray part(ics.constData() + where.begin, where.end - where.begin);
        m_event = icalparser_parse_string(part.constData());
        if (m_event && icalcomponent_isa(m_event) != ICAL_VEVENT_COMPONENT) {
            icalcomponent_free(m_event);
            m_event = nullptr;
        }
        if (m_event)
            icalcomponent_add_component(m_calendar, m_event);
    }
    ~IcsEvent()
    {
        if (!m_event)
            return;
        icalcomponent_remove_component(m_calendar, m_event);
        icalcomponent_free(m_event);
    }
    IcsEvent(const IcsEvent &) = delete;
    IcsEvent &operator=(const IcsEvent &) = delete;

    icalcomponent *get() const { return m_event; }

private:
    icalcomponent *m_calendar;
    icalcomponent *m_event = nullptr;
};

// Where a text's occurrences go: every one, in the order of the text; or, keeping `keep`,
// the first ones that can be shown, by start and then in the order of the text.
class IcsSink {
public:
    explicit IcsSink(int keep)
        : m_keep(keep)
    {
    }

    bool wanted(qint64 start, bool allDay, bool cancelled, qint64 event, qint64 index)
    {
        if (m_keep <= 0)
            return true;
        if (allDay || cancelled)
            return false;
        if (qsizetype(m_items.size()) < m_keep || Key{start, event, index} < m_items.front().key)
            return true;
        m_trimmed = true;
        return false;
    }

    void take(Occurrence o, qint64 event, qint64 index)
    {
        m_items.push_back({Key{o.start, event, index}, std::move(o.event)});
        if (m_keep <= 0)
            return;
        std::push_heap(m_items.begin(), m_items.end(), later);
        if (qsizetype(m_items.size()) > m_keep) {
            std::pop_heap(m_items.begin(), m_items.end(), later);
            m_items.pop_back();
            m_trimmed = true;
        }
    }

    void finish(IcsExpansion &out)
    {
        if (m_keep <= 0) {
            std::stable_sort(m_items.begin(), m_items.end(), [](const Item &a, const Item &b) {
                return std::pair(a.key.event, a.key.index) < std::pair(b.key.event, b.key.index);
            });
        } else {
            std::sort_heap(m_items.begin(), m_items.end(), later);
            if (m_trimmed && !m_items.empty())
                out.lastKept = m_items.back().event.start;
        }
        out.events.reserve(qsizetype(m_items.size()));
        for (Item &item : m_items)
            out.events.append(std::move(item.event));
        m_items.clear();
    }

private:
    struct Key {
        qint64 start;
        qint64 event; // the VEVENT's place in the text
        qint64 index; // the occurrence's place among its event's
        auto operator<=>(const Key &) const = default;
    };
    struct Item {
        Key key;
        CalendarEvent event;
    };
    static bool later(const Item &a, const Item &b) { return a.key < b.key; }

    int m_keep;
    bool m_trimmed = false;
    std::vector<Item> m_items; // a heap with the last kept on top, while keeping
};

} // namespace

void expandEvents(icalcomponent *calendar, const QColor &colour, const QDateTime &from, const QDateTime &to,
                  WindowMatch match, std::vector<Occurrence> &out, QDateTime *completeUntil, ExpansionBudget *budget)
{
    // Occurrences moved or cancelled one by one, by uid, noted once for all masters.
    QHash<QString, QSet<QDateTime>> moved;
    for (icalcomponent *e = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); e;
         e = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        if (!noteMoved(e, moved, budget))
            return;
    }
    for (icalcomponent *e = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); e;
         e = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        if (budget && !budget->take())
            return;
        if (!expandEvent(
                e, movedOf(e, moved), colour, from, to, match, completeUntil, budget,
                [](qint64, bool, bool, qint64) { return true; },
                [&](Occurrence o, qint64) { out.push_back(std::move(o)); }))
            return;
    }
}

IcsExpansion expandIcs(const QByteArray &ics, const QDateTime &from, const QDateTime &to, qint64 maxUnits, int keep)
{
    IcsExpansion out;
    out.completeUntil = to;
    if (icsNesting(ics, maxIcsNesting) > maxIcsNesting) {
        out.refused = IcsExpansion::Refused::tooDeep;
        return out;
    }
    ExpansionBudget budget{maxUnits};
    IcsSink sink(keep);
    qint64 components = 0;
    qint64 placed = 0; // VEVENTs of the text before the current calendar
    forEachIcsCalendar(ics, &components, [&](const IcsCalendarText &calendar) {
        // Each component of the calendar was looked at once.
        if (!budget.take(std::exchange(components, 0)))
            return false;
        const qint64 first = placed;
        placed += qint64(calendar.events.size());
        ComponentPtr skeleton(icalparser_parse_string(calendar.head.constData()));
        if (!skeleton || icalcomponent_isa(skeleton.get()) != ICAL_VCALENDAR_COMPONENT)
            return true;
        const QColor colour = calendarColour(skeleton.get());
        auto expand = [&](icalcomponent *e, const QSet<QDateTime> *moved, qint64 place) {
            return expandEvent(
                e, moved, colour, from, to, WindowMatch::starting, &out.completeUntil, &budget,
                [&](qint64 start, bool allDay, bool cancelled, qint64 index) {
                    return sink.wanted(start, allDay, cancelled, place, index);
                },
                [&](Occurrence o, qint64 index) { sink.take(std::move(o), place, index); });
        };
        // First the events that may stand for moved occurrences: every master must know
        // them all before it is expanded. They are expanded here too, as they are.
        QHash<QString, QSet<QDateTime>> moved;
        std::vector<bool> done(calendar.events.size(), false);
        for (size_t i = 0; i < calendar.events.size(); ++i) {
            if (!calendar.events[i].mayBeMoved)
                continue;
            if (!budget.take())
                return false;
            const IcsEvent e(skeleton.get(), ics, calendar.events[i]);
            if (!e.get()) {
                done[i] = true;
                continue;
            }
            if (!icalcomponent_get_first_property(e.get(), ICAL_RECURRENCEID_PROPERTY))
                continue; // a master after all
            done[i] = true;
            if (!noteMoved(e.get(), moved, &budget) || !expand(e.get(), nullptr, first + qint64(i)))
                return false;
        }
        for (size_t i = 0; i < calendar.events.size(); ++i) {
            if (done[i])
                continue;
            if (!budget.take())
                return false;
            const IcsEvent e(skeleton.get(), ics, calendar.events[i]);
            if (e.get() && !expand(e.get(), movedOf(e.get(), moved), first + qint64(i)))
                return false;
        }
        return true;
    });
    out.unitsUsed = maxUnits - std::max<qint64>(budget.units, 0);
    if (budget.spent) {
        out.refused = IcsExpansion::Refused::overBudget;
        out.unitsUsed = maxUnits;
        return out;
    }
    sink.finish(out);
    return out;
}

IcsExpansion CalendarPlugin::parseIcs(const QByteArray &text, const QDateTime &from, const QDateTime &to,
                                      qint64 maxUnits, int keep)
{
    return expandIcs(text, from, to, maxUnits, keep);
}

} // namespace velta
