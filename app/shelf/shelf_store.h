#pragma once

#include <QList>
#include <QObject>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <optional>

namespace velta {

class Defaults;

// The file shelf: files the user dropped on the island, oldest first. It keeps
// references, not copies, as absolute paths under "shelf.bookmarks" (an array of data,
// one path each); a file that is gone at launch is left out. Main thread only.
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

    // Over the platform's defaults.
    explicit ShelfStore(QObject *parent = nullptr);
    ShelfStore(Defaults &defaults, Reveal reveal, QObject *parent = nullptr);

    const QList<Item> &items() const { return m_items; }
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

private:
    void setItems(QList<Item> items);
    void save();

    Defaults &m_defaults;
    Reveal m_reveal;
    QList<Item> m_items;
};

} // namespace velta
