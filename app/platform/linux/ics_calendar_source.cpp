/*
 * Answers calendar queries from the .ics files of one folder. open() checks the folder and starts
 * watching it; events() reads and parses every file again on the pool for each query, so no parsed
 * events are kept between calls. Folder changes pass through a settling timer before listeners
 * hear of them, and close() stops both and raises the generation.
 */
#include "platform/linux/ics_calendar_source.h"

#include "platform/linux/calendar_libraries.h"
#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace velta {

namespace {

constexpr qint64 maxFileBytes = 32 * 1024 * 1024;

} // namespace

IcsCalendarSource::IcsCalendarSource(QString folder, QObject *parent)
    : CalendarSource(parent)
    , m_folder(std::move(folder))
{
    // One thread, so queries run one after another in the order they were asked.
    m_pool.setMaxThreadCount(1);
    m_settle.setSingleShot(true);
    m_settle.setInterval(200);
    // Each change restarts the timer: writes at 0, 100 and 150 ms give one signal at about 350 ms.
    connect(&m_watcher, &FolderWatcher::changed, &m_settle, qOverload<>(&QTimer::start));
    connect(&m_settle, &QTimer::timeout, this, &CalendarSource::changed);
}

IcsCalendarSource::~IcsCalendarSource() = default;

void IcsCalendarSource::open(std::function<void(bool)> done)
{
    const QFileInfo info(m_folder);
    const bool readable = info.isDir() && info.isReadable() && QDir(m_folder).exists();
    if (readable)
        m_watcher.watch(m_folder, FolderWatcher::Watch::entriesAndWrites);
    answerLater(m_generation, [readable, done = std::move(done)] { done(readable); });
}

void IcsCalendarSource::events(const QDateTime &from, const QDateTime &to, std::function<void(QList<CalendarEvent>)> done)
{
    // Taken before the task is queued, so the answer carries the number it was asked under even if
    // close() raises it meanwhile.
    const quint64 generation = m_generation;
    // The pool is destroyed (and waited for) before `this` goes, so the task may use it.
    m_pool.start([this, generation, folder = m_folder, from, to, done = std::move(done)]() mutable {
        answerLater(generation, [found = read(folder, from, to), done = std::move(done)] { done(found); });
    });
}

void IcsCalendarSource::close()
{
    ++m_generation;
    m_watcher.stop();
    m_settle.stop();
}

QList<CalendarEvent> IcsCalendarSource::read(const QString &folder, const QDateTime &from, const QDateTime &to)
{
    QList<CalendarEvent> out;
    const QDir dir(folder);
    const QStringList names = dir.entryList({QStringLiteral("*.ics")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        QFile file(dir.filePath(name));
        // The size is checked before anything is read into memory; a file of exactly the limit
        // still passes.
        if (file.size() > maxFileBytes) {
            qCWarning(lcApp) << "calendar file skipped: larger than" << maxFileBytes / (1024 * 1024) << "MB:" << file.fileName();
            continue;
        }
        if (!file.open(QIODevice::ReadOnly))
            continue;
        out += parse(file.readAll(), from, to);
    }
    return out;
}

QList<CalendarEvent> IcsCalendarSource::parse(const QByteArray &text, const QDateTime &from, const QDateTime &to)
{
    CalendarLibraries *libraries = CalendarLibraries::load();
    // Without the libraries each file yields no events, and the query still gets its answer.
    return libraries ? libraries->parseIcs(text, from, to) : QList<CalendarEvent>{};
}

} // namespace velta
