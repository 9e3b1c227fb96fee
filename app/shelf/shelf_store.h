#pragma once

#include <QList>
#include <QVariantList>
#include <QObject>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <optional>

namespace velta {

class Defaults;

// The file shelf: files the user dropped on the island, oldest first. It keeps
// references, not copies, as absolute paths under "shelf.bookmarks" (an array of data,
// one path each, the file system's bytes: a name need not be UTF-8). At launch the
// stored list is looked at on a thread of its own: a file that is gone is left out, a
// path listed twice is kept once, and of a list longer than `maxStoredItems` the newest
// are kept (and the list is written back at that size). Main thread only.
class ShelfStore : public QObject {
    Q_OBJECT
public:
    struct Item {
        QUuid id; // new at every add and every launch
        QUrl url;
        bool operator==(const Item &) const = default;
    };
    // Shows files in the file manager; the platform's by default.
    using Reveal = std::function<void(const QList<QUrl> &)>;

    // More than a shelf ever holds by hand; a longer stored list was edited elsewhere.
    static constexpr qsizetype maxStoredItems = 1000;
    static constexpr qsizetype maxPathBytes = 4096;

    // Over the platform's defaults.
    explicit ShelfStore(QObject *parent = nullptr);
    ShelfStore(Defaults &defaults, Reveal reveal, QObject *parent = nullptr);

    const QList<Item> &items() const { return m_items; }
    // False until the stored list has been looked at; files added before come after it.
    bool isRestored() const { return m_restored; }
    QList<QUrl> urls() const;

    // Adds the local files that are not on the shelf yet, in order; a path named with
    // "." or ".." counts as the file it names. The same file twice in one call is
    // added twice.
    void add(const QList<QUrl> &urls);
    // A drop on the island: each file is added on its own, so a file twice in one drop
    // is kept once. False when the drop holds no local file.
    bool accept(const QList<QUrl> &urls);
    void remove(const Item &item);
    void clear();
    // Selects the item's file in the file manager, or every shelved file when none.
    void revealInFinder(const std::optional<Item> &item = std::nullopt);

Q_SIGNALS:
    void itemsChanged();
    void restoredChanged();

private:
    struct Restored;
    static Restored restore(const QVariantList &saved);
    void restoreFinished(const Restored &restored);
    void setItems(QList<Item> items);
    void save();

    Defaults &m_defaults;
    Reveal m_reveal;
    QList<Item> m_items;
    bool m_restored = false;
    bool m_saveAfterRestore = false;
    bool m_clearedWhileRestoring = false;
};

} // namespace velta
