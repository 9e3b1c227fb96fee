#pragma once

#include "platform/linux/loaders/calendar_libraries.h"

#include <QObject>

namespace velta {

// The calendar plugin's root object: libical for the iCalendar files and the events of
// the desktop's calendar service, which it reads over the session bus.
class CalendarPlugin final : public QObject, public CalendarLibraries {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VeltaCalendarLibraries_iid)
    Q_INTERFACES(velta::CalendarLibraries)
public:
    IcsExpansion parseIcs(const QByteArray &text, const QDateTime &from, const QDateTime &to, qint64 maxUnits,
                          int keep) override;
    std::unique_ptr<CalendarService> calendarService(std::function<void(quint64 generation)> changed) override;
};

} // namespace velta
