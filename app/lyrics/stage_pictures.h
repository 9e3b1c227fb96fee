#pragma once

#include <QHash>
#include <QImage>
#include <QObject>
#include <QRectF>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace velta {

// Pictures the lyrics stage draws but never makes while it draws: each is made once on a
// worker for its key (which names everything it depends on), and a frame drawn before it
// comes does without it and is drawn again when it arrives. The makers run off the main
// thread, so they take copies of what they need, never the view.
class StagePictures : public QObject {
    Q_OBJECT
public:
    struct Picture {
        QImage image;
        std::vector<QRectF> boxes; // what the picture's maker measured in it, if anything
        std::vector<int> rows;
    };
    using Make = std::function<Picture()>;

    explicit StagePictures(QObject *parent = nullptr);

    // The picture for `key` if it is made; otherwise it is asked for (once) and none is given.
    std::optional<Picture> find(const QString &key, const Make &make);
    // As find(), but a picture made is handed over and no longer kept here.
    std::optional<Picture> take(const QString &key, const Make &make);
    // The picture for `key` if it is made, without asking for it.
    std::optional<Picture> made(const QString &key) const;
    // Whether a picture asked for is still being made.
    bool pending() const { return !m_asked.isEmpty(); }
    // Forgets every picture; those still being made are dropped when they come.
    void clear();
    // Forgets the pictures made whose keys start with `prefix`.
    void forget(const QString &prefix);

Q_SIGNALS:
    void arrived(const QString &key);

private:
    // More than a stage ever shows at once; past it the oldest set is let go.
    static constexpr int maxPictures = 150;
    QHash<QString, Picture> m_made;
    QSet<QString> m_asked;
    quint64 m_generation = 0;
};

} // namespace velta
