#include "downloads/downloads_monitor.h"

#include "platform/folder_watcher.h"
#include "platform/io_pool.h"
#include "platform/late_library.h"
#include "platform/outside_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimer>

#include <plist/plist.h>

#include <algorithm>
#include <cmath>

namespace velta {

namespace {

constexpr qint64 maxPlistBytes = 1024 * 1024;

// The text after the last dot; none for names like ".part" or "x.".
QString extensionOf(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0)
        return {};
    return name.mid(dot + 1);
}

// libplist is loaded with the first package read: a resting program reads none.
struct PlistCalls {
    template <typename Function>
    static Function *find(const char *name)
    {
        return Platform::lateFunction<Function>("libplist-2.0.so.3", name);
    }
    decltype(&plist_from_memory) fromMemory = find<decltype(plist_from_memory)>("plist_from_memory");
    decltype(&plist_free) freeNode = find<decltype(plist_free)>("plist_free");
    decltype(&plist_get_node_type) nodeType = find<decltype(plist_get_node_type)>("plist_get_node_type");
    decltype(&plist_dict_get_item) dictItem = find<decltype(plist_dict_get_item)>("plist_dict_get_item");
    decltype(&plist_get_uint_val) uintValue = find<decltype(plist_get_uint_val)>("plist_get_uint_val");
    decltype(&plist_get_real_val) realValue = find<decltype(plist_get_real_val)>("plist_get_real_val");
};

const PlistCalls *plistCalls()
{
    static const PlistCalls calls;
    const bool all = calls.fromMemory && calls.freeNode && calls.nodeType && calls.dictItem && calls.uintValue && calls.realValue;
    return all ? &calls : nullptr;
}

struct PlistFree {
    void operator()(plist_t p) const { plistCalls()->freeNode(p); }
};

std::optional<qint64> number(const PlistCalls &plist, plist_t dict, const char *key)
{
    plist_t node = plist.dictItem(dict, key);
    if (!node)
        return std::nullopt;
    switch (plist.nodeType(node)) {
    case PLIST_UINT: {
        uint64_t value = 0;
        plist.uintValue(node, &value);
        return qint64(value); // negative integers are kept in two's complement
    }
    case PLIST_REAL: {
        double value = 0;
        plist.realValue(node, &value);
        if (!std::isfinite(value) || std::fabs(value) >= 9.2e18)
            return std::nullopt;
        return qint64(value);
    }
    default:
        return std::nullopt;
    }
}

// Reads a package's property list, never more than maxPlistBytes and only when it is a
// regular file (the browser writes one, never a link): a FIFO or a device put there
// would block the read or never end.
std::optional<QByteArray> readPlist(const QString &path)
{
    OutsideFile file = OutsideFile::read(path, maxPlistBytes, OutsideFile::Links::refuse);
    if (!file.ok() || file.bytes.isEmpty())
        return std::nullopt;
    return std::move(file.bytes);
}

}

// Bytes received so far and the total of a browser's download package; 0 and 0 when
// its property list cannot be read.
std::pair<qint64, qint64> packageProgress(const QString &package)
{
    const std::optional<QByteArray> data = readPlist(package + QStringLiteral("/Info.plist"));
    const PlistCalls *plist = data ? plistCalls() : nullptr;
    if (!plist)
        return {0, 0};
    plist_t raw = nullptr;
    plist->fromMemory(data->constData(), uint32_t(data->size()), &raw);
    std::unique_ptr<void, PlistFree> root(raw);
    if (!root || plist->nodeType(raw) != PLIST_DICT)
        return {0, 0};
    return {number(*plist, raw, "DownloadEntryProgressBytesSoFar").value_or(0),
            number(*plist, raw, "DownloadEntryProgressTotalToLoad").value_or(0)};
}

// What one partial holds now: bytes so far and, for a package, its progress.
void measurePartial(ActiveDownload &entry, bool package)
{
    if (package) {
        auto [received, total] = packageProgress(entry.partialPath);
        entry.progress.reset();
        if (total >= 1)
            entry.progress = std::clamp(double(received) / double(total), 0.0, 1.0);
        entry.bytes = received;
    } else {
        const QFileInfo info(entry.partialPath);
        entry.bytes = info.exists() ? info.size() : 0;
    }

} // namespace

DownloadsMonitor::DownloadsMonitor(QString folder, QObject *parent)
    : QObject(parent)
    , m_folder(std::move(folder))
{
    m_poll.setInterval(pollIntervalMs);
    connect(&m_poll, &QTimer::timeout, this, &DownloadsMonitor::poll);
}

DownloadsMonitor::~DownloadsMonitor() = default;

QList<ActiveDownload> DownloadsMonitor::scan(const QString &folder, const QHash<QString, ActiveDownload> &known)
{
    QList<ActiveDownload> found;
    const QDir dir(folder);
    QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    std::sort(names.begin(), names.end());
    for (const QString &name : names) {
        const QString extension = extensionOf(name);
        const bool package = extension == QStringLiteral("download");
        if (!package && extension != QStringLiteral("crdownload") && extension != QStringLiteral("part"))
            continue;
        const QString path = dir.filePath(name);
        // One already followed keeps what the last poll measured.
        if (const auto it = known.constFind(path); it != known.cend()) {
            found.append(*it);
            continue;
        }
        ActiveDownload entry{path, name.left(name.size() - extension.size() - 1), std::nullopt, 0};
        measurePartial(entry, package);
        found.append(std::move(entry));
    }
    return found;
}

void DownloadsMonitor::start()
{
    if (m_watcher)
        return;
    auto watcher = std::make_unique<FolderWatcher>();
    // Followed when it is deleted and made again, replaced by a link, or made only later.
    if (!watcher->watch(m_folder, FolderWatcher::Watch::entries, FolderWatcher::Return::follow))
        return;
    connect(watcher.get(), &FolderWatcher::changed, this, &DownloadsMonitor::update);
    m_watcher = std::move(watcher);
    update();
}

void DownloadsMonitor::stop()
{
    if (m_watcher) {
        // stop() may run inside the watcher's own signal (from onFinish).
        m_watcher->disconnect(this);
        m_watcher.release()->deleteLater();
    }
    m_poll.stop();
    ++m_generation;
    m_rescan = false;
    m_before.clear();
    if (!m_active.isEmpty()) {
        m_active.clear();
        m_activeByPath.clear();
        Q_EMIT activeChanged();
    }
    if (onLiveChange)
        onLiveChange();
}

DownloadsMonitor::FinalItem DownloadsMonitor::finalItem(const QString &folder, const QString &name)
{
    const QFileInfo info(QDir(folder).filePath(name));
    if (!info.exists() && !info.isSymLink())
        return {};
    return {true, info.size(), info.lastModified(), info.birthTime()};
}

void DownloadsMonitor::update()
{
    // A big folder takes a while to read: the scan runs on Velta's I/O pool, one at a
    // time; changes during a scan ask for one more after it. Downloads already followed
    // are not measured again here, and their final items are looked at only when they
    // go: a change costs a listing of the folder, not a look at every file in it.
    if (m_scanning) {
        m_rescan = true;
        return;
    }
    m_scanning = true;
    m_rescan = false;
    runOnIoPool(
        this,
        [folder = m_folder, known = m_activeByPath] {
            Scan result;
            result.found = scan(folder, known);
            QSet<QString> present;
            present.reserve(result.found.size());
            for (const ActiveDownload &entry : std::as_const(result.found)) {
                present.insert(entry.partialPath);
                if (!known.contains(entry.partialPath))
                    result.finals.insert(entry.name, finalItem(folder, entry.name));
            }
            for (const ActiveDownload &entry : known) {
                if (!present.contains(entry.partialPath))
                    result.finals.insert(entry.name, finalItem(folder, entry.name));
            }
            return result;
        },
        [this, generation = m_generation](const Scan &result) { scanned(result, generation); });
}

void DownloadsMonitor::poll()
{
    // A growing file changes no entry of the folder: the first downloads (those shown)
    // are measured again, never all of a folder of thousands.
    if (m_polling || m_active.isEmpty())
        return;
    m_polling = true;
    QList<ActiveDownload> first = m_active.mid(0, maxMeasuredPerPoll);
    runOnIoPool(
        this,
        [first]() mutable {
            for (ActiveDownload &entry : first)
                measurePartial(entry, extensionOf(entry.partialPath) == QStringLiteral("download"));
            return first;
        },
        [this, generation = m_generation](const QList<ActiveDownload> &measured) {
            m_polling = false;
            if (generation != m_generation)
                return;
            bool changed = false;
            for (qsizetype i = 0; i < measured.size() && i < m_active.size(); ++i) {
                ActiveDownload &entry = m_active[i];
                if (entry.partialPath != measured[i].partialPath || entry == measured[i])
                    continue;
                entry = measured[i];
                m_activeByPath.insert(entry.partialPath, entry);
                changed = true;
            }
            if (changed)
                Q_EMIT activeChanged();
        });
}

void DownloadsMonitor::scanned(const Scan &scan, quint64 generation)
{
    m_scanning = false;
    if (generation != m_generation || !m_watcher) {
        // Stopped meanwhile; a start since then asked for a scan of its own.
        if (m_rescan && m_watcher)
            update();
        return;
    }
    const QList<ActiveDownload> &found = scan.found;
    const bool wasLive = !m_active.isEmpty();
    QHash<QString, ActiveDownload> byPath;
    byPath.reserve(found.size());
    for (const ActiveDownload &entry : found) {
        byPath.insert(entry.partialPath, entry);
        if (!m_before.contains(entry.partialPath))
            m_before.insert(entry.partialPath, scan.finals.value(entry.name));
    }
    QList<ActiveDownload> finished;
    for (const ActiveDownload &entry : std::as_const(m_active)) {
        if (!byPath.contains(entry.partialPath))
            finished.append(entry);
    }
    m_activeByPath = std::move(byPath);
    if (found != m_active) {
        m_active = found;
        Q_EMIT activeChanged();
    }
    for (const ActiveDownload &entry : std::as_const(finished)) {
        const FinalItem before = m_before.take(entry.partialPath);
        const FinalItem after = scan.finals.value(entry.name);
        // A cancelled download leaves behind whatever had that name before it started;
        // only a new or replaced item is a finished download.
        if (after.existed && (!before.existed || after != before) && onFinish)
            onFinish(entry.name);
    }
    if (wasLive != !m_active.isEmpty() && onLiveChange)
        onLiveChange();

    if (m_active.isEmpty())
        m_poll.stop();
    else if (!m_poll.isActive() && m_watcher)
        m_poll.start();
    if (m_rescan && m_watcher)
        update();
}

} // namespace velta
