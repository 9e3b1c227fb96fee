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
// Work per file and per read of the folder, in the expansion's units (events read,
// occurrences made, moved occurrences noted, steps of recurrence rules): a file of plain
// events up to the size cap takes under two million; a file of rules counted from 1900
// every second, or of thousands of masters sharing their moves, would keep a core busy
// for minutes.
constexpr qint64 maxIcsUnitsPerFile = 2000000;
constexpr qint64 maxIcsUnitsPerRead = 4000000;
// The next occurrences kept of each file and handed on by a read: the store shows only the
// first, and a calendar of hundreds of thousands of events must not cross to the main
// thread or stay in memory whole.
constexpr int maxIcsKept = 64;
// A file's occurrences are expanded this far past the window, so the next reads (every
// half minute) take them from the cache while the file stays the same.
constexpr qint64 icsWindowMarginSeconds = 3600;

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
        QDateTime lastKept; // when more were found than kept: later windows need a new read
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
    qint64 unitsLeft = maxIcsUnitsPerRead;
    const QDir dir(folder);
    const QStringList names = dir.entryList({QStringLiteral("*.ics")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        const QString path = dir.filePath(name);
        Cache::File known = cache->files.value(path);
        struct stat st {};
        // Links are followed (a calendar kept elsewhere); what they lead to must be a file.
        if (::stat(QFile::encodeName(path).constData(), &st) == 0 && qint64(st.st_size) == known.size
            && qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == known.mtimeNs
            && (known.refused
                || (from >= known.from && to <= known.to && (!known.lastKept.isValid() || from <= known.lastKept)))) {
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
                                              {}, {}, {}, {}, true});
            continue;
        }
        Cache::File entry;
        entry.size = file.size;
        entry.mtimeNs = file.mtimeNs;
        CalendarLibraries *libraries = CalendarLibraries::load();
        if (!libraries)
            continue;
        const qint64 allowed = std::min(maxIcsUnitsPerFile, unitsLeft);
        const QDateTime until = to.addSecs(icsWindowMarginSeconds);
        IcsExpansion expansion = libraries->parseIcs(file.bytes, from, until, allowed, maxIcsKept);
        unitsLeft -= expansion.unitsUsed;
        if (expansion.refused == IcsExpansion::Refused::tooDeep) {
            qCWarning(lcApp).noquote() << QStringLiteral("calendar file skipped: components nested more than %1 deep: %2")
                                              .arg(maxIcsNesting)
                                              .arg(path);
            entry.refused = true;
            kept.insert(path, std::move(entry));
            continue;
        }
        if (expansion.refused == IcsExpansion::Refused::overBudget) {
            // Over what the read had left: tried again at the next read, which starts
            // with a budget of its own and takes the other files from the cache.
            if (allowed < maxIcsUnitsPerFile)
                continue;
            qCWarning(lcApp).noquote() << QStringLiteral("calendar file skipped: more work than allowed: %1").arg(path);
            entry.refused = true;
            kept.insert(path, std::move(entry));
            continue;
        }
        out += icsStartingIn(expansion.events, from, to);
        entry.from = from;
        entry.to = std::min(until, expansion.completeUntil);
        entry.lastKept = expansion.lastKept;
        entry.events = std::move(expansion.events);
        kept.insert(path, std::move(entry));
    }
    cache->files = std::move(kept);
    // Only the next ones cross to the main thread, files in name order among equal starts.
    std::stable_sort(out.begin(), out.end(),
                     [](const CalendarEvent &a, const CalendarEvent &b) { return a.start < b.start; });
    if (out.size() > maxIcsKept)
        out.resize(maxIcsKept);
    return out;
}

QList<CalendarEvent> IcsCalendarSource::parse(const QByteArray &text, const QDateTime &from, const QDateTime &to)
{
    CalendarLibraries *libraries = CalendarLibraries::load();
    return libraries ? libraries->parseIcs(text, from, to, maxIcsUnitsPerFile, 0).events : QList<CalendarEvent>{};
}

} // namespace velta
