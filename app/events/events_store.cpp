#include "events/events_store.h"

#include "design/outside_text.h"
#include "platform/platform.h"

#include <QCryptographicHash>
#include <QTimer>

#include <algorithm>

namespace velta {

namespace {

// The calendar has no colour of its own.
QColor defaultColour()
{
    return QColor::fromRgb(10, 132, 255);
}

} // namespace

EventsStore::EventsStore(QObject *parent)
    : QObject(parent)
    , m_platformSources(true)
{
    init();
}

EventsStore::EventsStore(Sources sources, Clock clock, QObject *parent)
    : QObject(parent)
    , m_sources(std::move(sources))
    , m_clock(std::move(clock))
{
    init();
}

void EventsStore::init()
{
    m_timer.setInterval(refreshIntervalMs);
    m_timer.setTimerType(Qt::CoarseTimer); // a few seconds late is fine
    connect(&m_timer, &QTimer::timeout, this, &EventsStore::refresh);
}

EventsStore::~EventsStore() = default;

QString EventsStore::announcementKey(const UpcomingEvent &event, int threshold)
{
    return QStringLiteral("%1@%2-%3").arg(event.id).arg(event.start.toSecsSinceEpoch()).arg(threshold);
}

QString EventsStore::syntheticId(const QString &title, const QDateTime &start)
{
    QByteArray seed = title.toUtf8() + '\n' + QByteArray::number(start.toSecsSinceEpoch());
    return QStringLiteral("sin-id-")
           + QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toHex().left(16));
}

void EventsStore::start()
{
    // A second start while the sources are still answering would otherwise end in two
    // timers, of which stop() could end only one.
    if (m_timer.isActive() || m_opening)
        return;
    if (m_platformSources && m_sources.empty())
        m_sources = Platform::calendarSources();
    m_opening = true;
    const quint64 attempt = ++m_attempt;
    m_readable.assign(m_sources.size(), -1);
    if (m_sources.empty()) {
        QMetaObject::invokeMethod(
            this,
            [this, attempt] {
                if (attempt != m_attempt)
                    return;
                m_opening = false;
                setAccessDenied(true);
            },
            Qt::QueuedConnection);
        return;
    }
    for (size_t i = 0; i < m_sources.size(); ++i)
        m_sources[i]->open([this, attempt, i](bool readable) { onOpened(attempt, i, readable); });
}

void EventsStore::onOpened(quint64 attempt, size_t index, bool readable)
{
    if (attempt != m_attempt || !m_opening)
        return;
    m_readable[index] = readable ? 1 : 0;
    // Each readable source counts as soon as it answers: a slow calendar service does not
    // hold back the files.
    if (readable) {
        if (!m_timer.isActive()) {
            setAccessDenied(false);
            m_timer.start();
        }
        refresh();
    }
    // An unreadable source stays open: a change (its folder made later) opens it again.
    connect(m_sources[index].get(), &CalendarSource::changed, this, &EventsStore::onSourceChanged, Qt::UniqueConnection);
    if (std::count(m_readable.begin(), m_readable.end(), -1) > 0)
        return;
    m_opening = false;
    if (std::count(m_readable.begin(), m_readable.end(), 1) == 0)
        setAccessDenied(true);
}

void EventsStore::stop()
{
    ++m_attempt; // answers of an unfinished start are dropped
    m_opening = false;
    ++m_refreshSerial; // and so are refreshes under way
    m_reading = m_readAgain = false;
    m_timer.stop();
    for (auto &source : m_sources) {
        disconnect(source.get(), &CalendarSource::changed, this, &EventsStore::onSourceChanged);
        source->close();
    }
    if (m_next) {
        m_next.reset();
        Q_EMIT nextChanged();
    }
    m_live = false;
    if (onLiveChange)
        onLiveChange();
}

void EventsStore::onSourceChanged()
{
    const auto it = std::find_if(m_sources.begin(), m_sources.end(), [&](const auto &s) { return s.get() == sender(); });
    if (it == m_sources.end())
        return;
    const size_t index = size_t(it - m_sources.begin());
    if (m_readable[index] == 1) {
        refresh();
        return;
    }
    if (m_readable[index] != 0 || m_opening)
        return; // still opening
    m_readable[index] = -1;
    const quint64 attempt = m_attempt;
    m_sources[index]->open([this, attempt, index](bool readable) {
        if (attempt != m_attempt || m_readable[index] != -1)
            return;
        m_readable[index] = readable ? 1 : 0;
        if (!readable)
            return;
        if (!m_timer.isActive()) {
            setAccessDenied(false);
            m_timer.start();
        }
        refresh();
    });
}

void EventsStore::refresh()
{
    // One read at a time: a slow read (many rules, a large calendar) is let finish and
    // counts, and the changes that came meanwhile are read once after it.
    if (m_reading) {
        m_readAgain = true;
        return;
    }
    m_readAgain = false;
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    const QDateTime from = now.addSecs(-windowBeforeSeconds);
    const QDateTime to = now.addSecs(windowAfterSeconds);

    // Answers are put together in source order; only the newest refresh is applied.
    struct Gathering {
        std::vector<QList<CalendarEvent>> parts;
        size_t pending = 0;
    };
    auto gathering = std::make_shared<Gathering>();
    gathering->parts.resize(m_sources.size());
    const quint64 serial = ++m_refreshSerial;
    for (size_t i = 0; i < m_sources.size(); ++i) {
        if (m_readable[i] == 1)
            ++gathering->pending;
    }
    for (size_t i = 0; i < m_sources.size(); ++i) {
        if (m_readable[i] != 1)
            continue;
        m_sources[i]->events(from, to, [this, gathering, serial, i, now](QList<CalendarEvent> events) {
            if (serial != m_refreshSerial)
                return;
            gathering->parts[i] = std::move(events);
            if (--gathering->pending > 0)
                return;
            m_reading = false;
            QList<CalendarEvent> all;
            for (auto &part : gathering->parts)
                all += part;
            apply(all, now);
            if (m_readAgain)
                refresh();
        });
    }
    m_reading = gathering->pending > 0;
}

bool EventsStore::isLive(const QDateTime &now) const
{
    return m_next && minutesUntil(*m_next, now) < 11;
}

void EventsStore::reportLive(bool live)
{
    // Compared with what was last reported, not with the old event at the new time:
    // the same event crossing the 11-minute line is a change too.
    if (live == m_live)
        return;
    m_live = live;
    if (onLiveChange)
        onLiveChange();
}

void EventsStore::apply(const QList<CalendarEvent> &events, const QDateTime &now)
{
    const QDateTime earliest = now.addSecs(-windowBeforeSeconds);
    const QDateTime latest = now.addSecs(windowAfterSeconds);
    const CalendarEvent *chosen = nullptr;
    for (const CalendarEvent &event : events) {
        // Events that began more than a minute ago are over as far as the island cares.
        if (event.allDay || event.cancelled || !event.start.isValid() || event.start < earliest || event.start > latest)
            continue;
        if (!chosen || event.start < chosen->start)
            chosen = &event;
    }

    std::optional<UpcomingEvent> next;
    if (chosen) {
        const QString title = chosen->title.isEmpty() ? untitled() : chosen->title;
        // Only the cut title is kept; the id still comes from the whole one, as before.
        next = UpcomingEvent{chosen->id.isEmpty() ? syntheticId(title, chosen->start) : chosen->id,
                             OutsideText::cut(title),
                             chosen->start, chosen->colour.isValid() ? chosen->colour : defaultColour()};
    }
    if (next != m_next) {
        m_next = next;
        Q_EMIT nextChanged();
    }
    reportLive(isLive(now));

    if (!m_next)
        return;
    const qint64 minutes = std::max<qint64>(0, minutesUntil(*m_next, now));
    for (int threshold : {10, 0}) {
        if (threshold < minutes)
            continue;
        const QString key = announcementKey(*m_next, threshold);
        if (m_announced.contains(key))
            continue;
        m_announced.insert(key);
        const UpcomingEvent event = *m_next; // the callback may change the store
        if (onAnnounce)
            onAnnounce(event);
        break;
    }
}

void EventsStore::setAccessDenied(bool denied)
{
    if (m_accessDenied == denied)
        return;
    m_accessDenied = denied;
    Q_EMIT accessDeniedChanged();
}

} // namespace velta
