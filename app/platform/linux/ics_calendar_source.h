#pragma once

#include "platform/calendar_source.h"
#include "platform/folder_watcher.h"

#include <QByteArray>
#include <QThreadPool>
#include <QTimer>

namespace velta {

// Calendars kept as iCalendar files (*.ics) in one folder, for desktops without a
// calendar service. Readable while the folder exists and can be listed. Recurring
// events are expanded here (RRULE, RDATE, EXDATE and moved or cancelled occurrences);
// the calendar's colour is its COLOR property. Files are read and parsed on a worker;
// writes in the folder are followed through inotify.
class IcsCalendarSource final : public CalendarSource {
    Q_OBJECT
public:
    explicit IcsCalendarSource(QString folder, QObject *parent = nullptr);
    ~IcsCalendarSource() override;

    QString folder() const { return m_folder; }

    void open(std::function<void(bool)> done) override;
    void events(const QDateTime &from, const QDateTime &to, std::function<void(QList<CalendarEvent>)> done) override;
    void close() override;

    // The occurrences starting in [from, to] in every *.ics file of `folder`, files in
    // name order, then in the order of the file. Unreadable files count as empty.
    static QList<CalendarEvent> read(const QString &folder, const QDateTime &from, const QDateTime &to);
    // The same for one file's text.
    static QList<CalendarEvent> parse(const QByteArray &text, const QDateTime &from, const QDateTime &to);

private:
    QString m_folder;
    FolderWatcher m_watcher;
    QTimer m_settle; // one `changed` for a burst of writes
    QThreadPool m_pool;
};

} // namespace velta
