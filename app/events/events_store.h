#pragma once

#include "events/upcoming_event.h"

#include <QObject>

#include <functional>
#include <optional>

namespace velta {

// The next calendar event. Not built yet: it reads no calendar, so there is never a
// next event; start() and stop() do nothing. Its own issue fills it in.
class EventsStore : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    std::optional<UpcomingEvent> next() const { return m_next; }
    void start() {}
    void stop() {}

    std::function<void()> onLiveChange;
    std::function<void(const UpcomingEvent &)> onAnnounce;

protected:
    std::optional<UpcomingEvent> m_next;
};

} // namespace velta
