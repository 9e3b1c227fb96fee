#pragma once

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace velta {

// One occurrence of a calendar event as a source reads it; recurring events come as
// one value per occurrence, all with the event's id.
struct CalendarEvent {
    QString id; // empty when the calendar gives none
    QString title; // empty when the event has none
    QDateTime start;
    bool allDay = false;
    bool cancelled = false;
    QColor colour; // the calendar's colour; invalid when it has none

    bool operator==(const CalendarEvent &) const = default;
};

// A place calendars are read from. Only reads: nothing is ever written back. Answers
// arrive later, on the main thread, and never after the source is destroyed.
class CalendarSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Opens the source and starts following its changes; `done` tells whether there is
    // anything readable. Opening an open source opens it again.
    virtual void open(std::function<void(bool readable)> done) = 0;
    // The occurrences that overlap [from, to], in the source's order. A source may leave
    // out what is never shown (all-day and cancelled ones) and hand on only the earliest,
    // by start: a calendar of thousands of events must not cross to the main thread whole.
    virtual void events(const QDateTime &from, const QDateTime &to,
                        std::function<void(QList<CalendarEvent>)> done) = 0;
    // Stops following changes; answers still under way are dropped.
    virtual void close() = 0;

Q_SIGNALS:
    // The calendars changed since the last answer.
    void changed();

protected:
    // Runs `answer` later on the main thread, unless the source was closed or opened
    // again since `generation` was taken. Callable from any thread while the source lives.
    void answerLater(quint64 generation, std::function<void()> answer)
    {
        QMetaObject::invokeMethod(
            this,
            [this, generation, answer = std::move(answer)] {
                if (generation == m_generation)
                    answer();
            },
            Qt::QueuedConnection);
    }

    // Moves on at each open and close; answers of an older one are dropped.
    quint64 m_generation = 0;
};

} // namespace velta
