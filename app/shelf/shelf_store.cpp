#include "shelf/shelf_store.h"

#include "platform/defaults.h"
#include "platform/file_manager.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QThread>

#include <optional>

#include <sys/stat.h>

namespace velta {

namespace {

const QString bookmarksKey = QStringLiteral("shelf.bookmarks");

// The file system's bytes of a file URL's path. A name that is not UTF-8 stays in the
// URL percent-encoded, and comes back here byte for byte.
QByteArray shelfPathBytes(const QUrl &url)
{
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
}

QUrl shelfUrlOfBytes(const QByteArray &path)
{
    return QUrl::fromEncoded("file://" + path.toPercentEncoding("/"));
}

// A path that stands for itself: absolute, no "." or ".." parts, no doubled slashes.
QByteArray shelfAbsoluteBytes(const QUrl &url)
{
    QByteArray path = shelfPathBytes(url);
    if (!path.startsWith('/'))
        path = QFile::encodeName(QDir::currentPath()) + '/' + path;
    QList<QByteArray> parts;
    for (const QByteArray &part : path.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts.append(part);
    }
    return '/' + parts.join('/');
}

} // namespace

struct ShelfStore::Restored {
    QList<QByteArray> kept;
    bool trimmed = false;
};

ShelfStore::ShelfStore(QObject *parent)
    : ShelfStore(Platform::standardDefaults(), [](const QList<QUrl> &urls) { Platform::showItems(urls); }, parent)
{
}

ShelfStore::ShelfStore(Defaults &defaults, Reveal reveal, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_reveal(std::move(reveal))
{
    const std::optional<QVariantList> saved = defaults.array(bookmarksKey);
    if (!saved || saved->isEmpty()) {
        m_restored = true;
        return;
    }
    // Looking at each file may wait on a slow disk or a hung network folder, and a list
    // edited by hand may be huge: the look happens on a thread of the shelf's own.
    QPointer<ShelfStore> self(this);
    QThread *look = QThread::create([self, saved = *saved] {
        Restored restored = restore(saved);
        QMetaObject::invokeMethod(
            qApp,
            [self, restored = std::move(restored)] {
                if (self)
                    self->restoreFinished(restored);
            },
            Qt::QueuedConnection);
    });
    look->setObjectName(QStringLiteral("velta-shelf-restore"));
    connect(look, &QThread::finished, look, &QObject::deleteLater);
    look->start(QThread::LowPriority);
}

ShelfStore::Restored ShelfStore::restore(const QVariantList &saved)
{
    Restored out;
    QSet<QByteArray> seen;
    // The newest entries are the ones kept when a list is longer than a shelf holds.
    qsizetype first = 0;
    for (const QVariant &value : saved) {
        if (value.typeId() != QMetaType::QByteArray)
            return {}; // anything but an array of data: an empty shelf
    }
    if (saved.size() > maxStoredItems) {
        first = saved.size() - maxStoredItems;
        out.trimmed = true;
    }
    for (qsizetype i = first; i < saved.size(); ++i) {
        const QByteArray path = saved.at(i).toByteArray();
        if (!path.startsWith('/') || path.size() > maxPathBytes || path.contains('\0') || seen.contains(path))
            continue;
        struct stat info {};
        if (::stat(path.constData(), &info) != 0)
            continue;
        seen.insert(path);
        out.kept.append(path);
    }
    return out;
}

void ShelfStore::restoreFinished(const Restored &restored)
{
    m_restored = true;
    // The stored files are older than any dropped while they were looked at: they come
    // first, and a file dropped again meanwhile stays in its stored place.
    QList<Item> items;
    QSet<QByteArray> restoredPaths;
    if (!m_clearedWhileRestoring) {
        for (const QByteArray &path : restored.kept) {
            items.append({QUuid::createUuid(), shelfUrlOfBytes(path)});
            restoredPaths.insert(path);
        }
    }
    for (const Item &item : std::as_const(m_items))
        if (!restoredPaths.contains(shelfAbsoluteBytes(item.url)))
            items.append(item);
    setItems(std::move(items));
    Q_EMIT restoredChanged();
    // A list longer than a shelf holds is written back at its cap at once; entries merely
    // missing wait for the next save.
    if (m_saveAfterRestore || restored.trimmed)
        save();
}

QList<QUrl> ShelfStore::urls() const
{
    QList<QUrl> out;
    for (const Item &item : m_items)
        out.append(item.url);
    return out;
}

void ShelfStore::setItems(QList<Item> items)
{
    if (items == m_items)
        return;
    m_items = std::move(items);
    Q_EMIT itemsChanged();
}

void ShelfStore::add(const QList<QUrl> &urls)
{
    QSet<QByteArray> onShelf;
    for (const Item &item : std::as_const(m_items))
        onShelf.insert(shelfAbsoluteBytes(item.url));
    QList<Item> next = m_items;
    for (const QUrl &url : urls)
        if (url.isLocalFile() && !onShelf.contains(shelfAbsoluteBytes(url)))
            next.append({QUuid::createUuid(), url});
    if (next.size() == m_items.size())
        return;
    setItems(std::move(next));
    save();
}

bool ShelfStore::accept(const QList<QUrl> &urls)
{
    // One change for the whole drop, so the page is rebuilt once however many files came;
    // a file twice in the drop is kept once.
    QSet<QByteArray> seen;
    QList<QUrl> files;
    for (const QUrl &url : urls) {
        if (!url.isLocalFile())
            continue;
        const QByteArray path = shelfAbsoluteBytes(url);
        if (seen.contains(path))
            continue;
        seen.insert(path);
        files.append(url);
    }
    if (files.isEmpty())
        return false;
    add(files);
    return true;
}

void ShelfStore::remove(const Item &item)
{
    QList<Item> next = m_items;
    next.removeIf([&](const Item &i) { return i.id == item.id; });
    setItems(std::move(next));
    save();
}

void ShelfStore::clear()
{
    if (!m_restored)
        m_clearedWhileRestoring = true;
    setItems({});
    save();
}

void ShelfStore::revealInFinder(const std::optional<Item> &item)
{
    if (m_reveal)
        m_reveal(item ? QList<QUrl>{item->url} : urls());
}

void ShelfStore::save()
{
    // Until the stored list has been looked at, saving would drop it: the save waits.
    if (!m_restored && !m_clearedWhileRestoring) {
        m_saveAfterRestore = true;
        return;
    }
    QVariantList paths;
    for (const Item &item : std::as_const(m_items))
        paths.append(shelfAbsoluteBytes(item.url));
    m_defaults.set(bookmarksKey, paths);
}

} // namespace velta
