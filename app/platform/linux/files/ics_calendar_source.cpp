#include "platform/linux/files/ics_calendar_source.h"

#include "platform/io_pool.h"
#include "platform/linux/loaders/calendar_libraries.h"
#include "platform/log.h"
#include "platform/outside_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

namespace velta {

namespace {

constexpr qint64 maxIcsFileBytes = 32 * 1024 * 1024;
// No real calendar nests more than a handful of components (VCALENDAR, VEVENT, VALARM);
// libical frees its tree recursively, so a deep one would overflow the stack.
constexpr int maxIcsNesting = 100;
// Steps of recurrence rules per file and per read of the folder: a few ordinary rules
// since long ago take a few thousand; a file of rules counted from 1900 every second
// would keep a core busy for minutes.
constexpr qint64 maxIcsStepsPerFile = 400000;
constexpr qint64 maxIcsStepsPerRead = 1000000;
// A file's occurrences are expanded this far past the window, so the next reads (every
// half minute) take them from the cache while the file stays the same.
constexpr qint64 icsWindowMarginSeconds = 3600;

// The deepest nesting of BEGIN and END lines; stops counting past `limit`.
int icsNesting(const QByteArray &text, int limit)
{
    int depth = 0;
    int deepest = 0;
    qsizetype at = 0;
    const qsizetype size = text.size();
    while (at < size) {
        const char *line = text.constData() + at;
        const qsizetype left = size - at;
        if (left >= 6 && qstrnicmp(line, "BEGIN:", 6) == 0) {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit)
                return deepest;
        } else if (left >= 4 && qstrnicmp(line, "END:", 4) == 0) {
            depth = std::max(0, depth - 1);
        }
        const qsizetype next = text.indexOf('\n', at);
        if (next < 0)
            break;
        at = next + 1;
    }
    return deepest;
}

QList<CalendarEvent> icsStartingIn(const QList<CalendarEvent> &events, const QDateTime &from, const QDateTime &to)
{
    QList<CalendarEvent> out;
    for (const CalendarEvent &event : events) {
        if (event.start >= from && event.start <= to)
            out.append(event);
    }
    return out;
}

} // namespace

// What the last read made of each file, while its size and time stay the same.
struct IcsCalendarSource::Cache {
    struct File {
        qint64 size = -1;
        qint64 mtimeNs = 0;
        QDateTime from; // the occurrences below are whole for windows inside [from, to]
        QDateTime to;
        QList<CalendarEvent> events;
        bool refused = false; // not read again while the same (so logged once)
    };
    std::mutex mutex; // one read at a time
    QHash<QString, File> files;
};

IcsCalendarSource::IcsCalendarSource(QString folder, QObject *parent)
    : CalendarSource(parent)
    , m_folder(std::move(folder))
    , m_cache(std::make_shared<Cache>())
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(200);
    connect(&m_watcher, &FolderWatcher::changed, &m_settle, qOverload<>(&QTimer::start));
    connect(&m_settle, &QTimer::timeout, this, &CalendarSource::changed);
}

IcsCalendarSource::~IcsCalendarSource() = default;

void IcsCalendarSource::open(std::function<void(bool)> done)
{
    const QFileInfo info(m_folder);
    const bool readable = info.isDir() && info.isReadable() && QDir(m_folder).exists();
    // Followed while missing too: its making (or return) is a change.
    m_watcher.watch(m_folder, FolderWatcher::Watch::entriesAndWrites, FolderWatcher::Return::follow);
    answerLater(m_generation, [readable, done = std::move(done)] { done(readable); });
}

void IcsCalendarSource::events(const QDateTime &from, const QDateTime &to, std::function<void(QList<CalendarEvent>)> done)
{
    const quint64 generation = m_generation;
    runOnIoPool(
        this, [cache = m_cache, folder = m_folder, from, to] { return read(folder, from, to, cache.get()); },
        [this, generation, done = std::move(done)](QList<CalendarEvent> found) {
            if (generation == m_generation)
                done(std::move(found));
        },
        "calendar files");
}

void IcsCalendarSource::close()
{
    ++m_generation;
    m_watcher.stop();
    m_settle.stop();
}

QList<CalendarEvent> IcsCalendarSource::read(const QString &folder, const QDateTime &from, const QDateTime &to, Cache *cache)
{
    Cache scratch;
    if (!cache)
        cache = &scratch;
    std::lock_guard lock(cache->mutex);
    QHash<QString, Cache::File> kept;
    QList<CalendarEvent> out;
    qint64 stepsLeft = maxIcsStepsPerRead;
    const QDir dir(folder);
    const QStringList names = dir.entryList({QStringLiteral("*.ics")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        const QString path = dir.filePath(name);
        Cache::File known = cache->files.value(path);
        struct stat st {};
        // Links are followed (a calendar kept elsewhere); what they lead to must be a file.
        if (::stat(QFile::encodeName(path).constData(), &st) == 0 && qint64(st.st_size) == known.size
            && qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == known.mtimeNs
            && (known.refused || (from >= known.from && to <= known.to))) {
            out += icsStartingIn(known.events, from, to);
            kept.insert(path, std::move(known));
            continue;
        }
        const OutsideFile file = OutsideFile::read(path, maxIcsFileBytes);
        if (!file.ok()) {
            if (file.failure == OutsideFile::Failure::tooLarge)
                qCWarning(lcApp).noquote() << QStringLiteral("calendar file skipped: larger than %1 MB: %2")
                                                  .arg(maxIcsFileBytes / (1024 * 1024))
                                                  .arg(path);
            else if (file.failure != OutsideFile::Failure::missing)
                qCWarning(lcApp).noquote() << QStringLiteral("calendar file skipped: %1").arg(file.error);
            // Not tried again (nor logged) until it changes.
            if (file.failure != OutsideFile::Failure::missing)
                kept.insert(path, Cache::File{qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                              {}, {}, {}, true});
            continue;
        }
        Cache::File entry;
        entry.size = file.size;
        entry.mtimeNs = file.mtimeNs;
        const int nesting = icsNesting(file.bytes, maxIcsNesting);
        if (nesting > maxIcsNesting) {
            qCWarning(lcApp).noquote() << QStringLiteral("calendar file skipped: components nested more than %1 deep: %2")
                                              .arg(maxIcsNesting)
                                              .arg(path);
            entry.refused = true;
            kept.insert(path, std::move(entry));
            continue;
        }
        CalendarLibraries *libraries = CalendarLibraries::load();
        if (!libraries)
            continue;
        const qint64 allowed = std::min(maxIcsStepsPerFile, stepsLeft);
        const QDateTime until = to.addSecs(icsWindowMarginSeconds);
        IcsExpansion expansion = libraries->parseIcs(file.bytes, from, until, allowed);
        stepsLeft -= expansion.stepsUsed;
        if (expansion.rulesSkipped > 0) {
            qCWarning(lcApp).noquote()
                << QStringLiteral("calendar file: %1 recurrence rules skipped, more work than allowed: %2")
                       .arg(expansion.rulesSkipped)
                       .arg(path);
        }
        out += icsStartingIn(expansion.events, from, to);
        // Kept unless rules were skipped only because the read's budget ran low.
        if (expansion.rulesSkipped == 0 || allowed == maxIcsStepsPerFile) {
            entry.from = from;
            entry.to = std::min(until, expansion.completeUntil);
            entry.events = std::move(expansion.events);
            kept.insert(path, std::move(entry));
        }
    }
    cache->files = std::move(kept);
    return out;
}

QList<CalendarEvent> IcsCalendarSource::parse(const QByteArray &text, const QDateTime &from, const QDateTime &to)
{
    if (icsNesting(text, maxIcsNesting) > maxIcsNesting)
        return {};
    CalendarLibraries *libraries = CalendarLibraries::load();
    return libraries ? libraries->parseIcs(text, from, to, maxIcsStepsPerFile).events : QList<CalendarEvent>{};
}

} // namespace velta
