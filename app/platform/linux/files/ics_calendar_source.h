#pragma once

#include "platform/calendar_source.h"
#include "platform/folder_watcher.h"

#include <QByteArray>
#include <QTimer>

#include <memory>

namespace velta {

// Calendars kept as iCalendar files (*.ics) in one folder, for desktops without a
// calendar service. Readable while the folder exists and can be listed. Recurring
// events are expanded here (RRULE, RDATE, EXDATE and moved or cancelled occurrences);
// the calendar's colour is its COLOR property. Files are read and parsed on Velta's I/O
// pool, and parsed again only when their size or time changes; writes in the folder are
// followed through inotify. Only regular files (or links to them) are read, up to 32 MB,
// nested at most 100 deep, with a budget of work per file and per read: a file over it is
// skipped whole. Only the next occurrences that can be shown are kept and handed on.
class IcsCalendarSource final : public CalendarSource {
    Q_OBJECT
public:
    explicit IcsCalendarSource(QString folder, QObject *parent = nullptr);
    ~IcsCalendarSource() override;

    QString folder() const { return m_folder; }

    void open(std::function<void(bool)> done) override;
    void events(const QDateTime &from, const QDateTime &to, std::function<void(QList<CalendarEvent>)> done) override;
    void close() override;

    struct Cache;
    // The first occurrences that can be shown (neither all-day nor cancelled) starting in
    // [from, to] in every *.ics file of `folder`, at most a few dozen, by start; among equal
    // starts files in name order, then in the order of the file. Unreadable files count as
    // empty; what is left out is logged. With a cache, unchanged files are taken from it.
    static QList<CalendarEvent> read(const QString &folder, const QDateTime &from, const QDateTime &to,
                                     Cache *cache = nullptr);
    // Every occurrence starting in [from, to] in one file's text, in the order of the text.
    static QList<CalendarEvent> parse(const QByteArray &text, const QDateTime &from, const QDateTime &to);

private:
    QString m_folder;
    FolderWatcher m_watcher;
    QTimer m_settle; // one `changed` for a burst of writes
    std::shared_ptr<Cache> m_cache;
};

} // namespace velta
