#pragma once

#include <QColor>
#include <QDateTime>
#include <QString>

namespace velta {

struct UpcomingEvent {
    QString id;
    QString title;
    QDateTime start;
    QColor colour;

    bool operator==(const UpcomingEvent &) const = default;
};

// Whole minutes until the event starts, rounded up; 0 or less once it has started.
inline qint64 minutesUntil(const UpcomingEvent &event, const QDateTime &now)
{
    qint64 ms = now.msecsTo(event.start);
    // Ceiling of a signed division: integer arithmetic, so 600 000 ms is exactly 10.
    qint64 minutes = ms / 60000;
    if (ms % 60000 > 0)
        ++minutes;
    return minutes;
}

} // namespace velta
