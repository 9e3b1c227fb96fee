#pragma once

#include "platform/calendar_source.h"

#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <memory>

namespace velta {

class CalendarService;

// The desktop's calendar service (Evolution Data Server): every enabled calendar of its
// source registry, the user's online accounts included. Readable when at least one
// calendar opens. The service finds the events of a window; their recurrences are
// expanded here, as for iCalendar files. Changes arrive through a live view per calendar
// and new, removed or switched calendars through the registry.
//
// The service is spoken to over its own bus interfaces, asynchronously, from a thread of
// the calendar plugin, which is loaded on a worker at the first open; answers come back
// to the main thread. A read the plugin can answer from its last one (nothing changed,
// the window within what it asked for) is answered on the main thread without waking
// either thread.
class EdsCalendarSource final : public CalendarSource {
    Q_OBJECT
public:
    explicit EdsCalendarSource(QObject *parent = nullptr);
    ~EdsCalendarSource() override;

    void open(std::function<void(bool)> done) override;
    void events(const QDateTime &from, const QDateTime &to, std::function<void(QList<CalendarEvent>)> done) override;
    void close() override;

private:
    void notifyChanged(quint64 generation);

    // Made and used only on the pool's one thread; it outlives the pool's tasks.
    std::unique_ptr<CalendarService> m_service;
    std::atomic<CalendarService *> m_ready{nullptr}; // m_service, once made: for the main thread
    QThreadPool m_pool;
    QTimer m_settle; // one `changed` for a burst of notifications
};

} // namespace velta
