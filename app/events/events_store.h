#pragma once

#include "events/upcoming_event.h"
#include "platform/calendar_source.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velta {

// The user's next calendar event within the coming twelve hours. It only reads the
// calendars, through the platform's calendar sources. While it runs it refreshes every
// 30 s and whenever a calendar changes; an event is live when it starts in less than
// 11 whole minutes, and it is announced about ten minutes before it starts and again
// when it starts, once per occurrence (a daily meeting is announced every day).
//
// "Access denied" means that no source was readable when the store last started; it
// then stays stopped until the next start(). Main thread only.
class EventsStore : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    using Sources = std::vector<std::unique_ptr<CalendarSource>>;

    static constexpr qint64 windowBeforeSeconds = 60;
    static constexpr qint64 windowAfterSeconds = 43200;
    static constexpr int refreshIntervalMs = 30000;

    // Over the platform's calendar sources, made when the store first starts.
    explicit EventsStore(QObject *parent = nullptr);
    EventsStore(Sources sources, Clock clock = {}, QObject *parent = nullptr);
    ~EventsStore() override;

    std::optional<UpcomingEvent> next() const { return m_next; }
    bool accessDenied() const { return m_accessDenied; }
    // Refreshing: a source was readable and the store has not been stopped since.
    bool isRunning() const { return m_timer.isActive(); }

    // Opens the sources and, when any is readable, refreshes and keeps refreshing.
    // Does nothing while the store runs or is still opening its sources.
    void start();
    // Stops refreshing, forgets the next event and calls onLiveChange. Announcements
    // already made stay made.
    void stop();

    // The title shown for an event without one.
    static QString untitled() { return QStringLiteral("Evento"); }
    // The key that marks an occurrence as announced at a threshold (10 or 0 minutes).
    static QString announcementKey(const UpcomingEvent &event, int threshold);
    // A stable id for an event that has none: the same title and start give the same id.
    static QString syntheticId(const QString &title, const QDateTime &start);

    std::function<void()> onLiveChange;
    std::function<void(const UpcomingEvent &)> onAnnounce;

Q_SIGNALS:
    void nextChanged();
    void accessDeniedChanged();

protected:
    std::optional<UpcomingEvent> m_next;

private:
    void init();
    void onOpened(quint64 attempt, size_t index, bool readable);
    void refresh();
    void onSourceChanged();
    void apply(const QList<CalendarEvent> &events, const QDateTime &now);
    void setAccessDenied(bool denied);
    bool isLive(const QDateTime &now) const;
    void reportLive(bool live);

    Sources m_sources;
    bool m_platformSources = false;
    Clock m_clock;
    bool m_accessDenied = false;
    bool m_live = false; // as last reported through onLiveChange
    QTimer m_timer;
    QSet<QString> m_announced;

    // Opening: one answer per source for the current attempt.
    bool m_opening = false;
    quint64 m_attempt = 0;
    std::vector<int> m_readable; // per source: -1 unanswered, 0 no, 1 yes
    quint64 m_refreshSerial = 0;
    bool m_reading = false;   // a refresh waits for its sources' answers
    bool m_readAgain = false; // and another was asked for meanwhile
};

} // namespace velta
