#include "shelf/shelf_store.h"

#include "platform/defaults.h"
#include "platform/file_manager.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>

namespace velta {

namespace {

const QString bookmarksKey = QStringLiteral("shelf.bookmarks");

QString standardized(const QUrl &url)
{
    return QDir::cleanPath(url.toLocalFile());
}

} // namespace

ShelfStore::ShelfStore(QObject *parent)
    : ShelfStore(Platform::standardDefaults(), [](const QList<QUrl> &urls) { Platform::showItems(urls); }, parent)
{
}

ShelfStore::ShelfStore(Defaults &defaults, Reveal reveal, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_reveal(std::move(reveal))
{
    const QVariantList saved = defaults.array(bookmarksKey).value_or(QVariantList());
    QList<QByteArray> paths;
    for (const QVariant &value : saved) {
        if (value.typeId() != QMetaType::QByteArray)
            return; // anything but an array of data: an empty shelf
        paths.append(value.toByteArray());
    }
    for (const QByteArray &path : paths) {
        const QString name = QFile::decodeName(path);
        if (QDir::isAbsolutePath(name) && QFileInfo::exists(name))
            m_items.append({QUuid::createUuid(), QUrl::fromLocalFile(name)});
    }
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
    QSet<QString> onShelf;
    for (const Item &item : std::as_const(m_items))
        onShelf.insert(standardized(item.url));
    QList<Item> next = m_items;
    for (const QUrl &url : urls)
        if (url.isLocalFile() && !onShelf.contains(standardized(url)))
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
    QSet<QString> seen;
    QList<QUrl> files;
    for (const QUrl &url : urls) {
        if (!url.isLocalFile())
            continue;
        const QString path = standardized(url);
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
    QVariantList paths;
    for (const Item &item : std::as_const(m_items))
        paths.append(QFile::encodeName(QFileInfo(item.url.toLocalFile()).absoluteFilePath()));
    m_defaults.set(bookmarksKey, paths);
}

} // namespace velta
