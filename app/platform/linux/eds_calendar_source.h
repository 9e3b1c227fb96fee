#pragma once

#include "platform/calendar_source.h"

#include <QTimer>

#include <memory>

namespace velta {

// The desktop's calendar service (Evolution Data Server): every enabled calendar of its
// source registry, the user's online accounts included. Readable when at least one
// calendar opens. The service expands recurrences; changes arrive through a client view
// per calendar and new, removed or switched calendars through the registry.
//
// The service's library is GLib-based and blocking, so it lives on a thread of its own
// with its own GLib main loop; answers come back to the main thread.
class EdsCalendarSource final : public CalendarSource {
    Q_OBJECT
public:
    explicit EdsCalendarSource(QObject *parent = nullptr);
    ~EdsCalendarSource() override;

    void open(std::function<void(bool)> done) override;
    void events(const QDateTime &from, const QDateTime &to, std::function<void(QList<CalendarEvent>)> done) override;
    void close() override;

private:
    struct Worker;
    void notifyChanged(quint64 generation);

    std::unique_ptr<Worker> m_worker;
    QTimer m_settle; // one `changed` for a burst of notifications
};

} // namespace velta
