/*
 * Keeps two sets: keys whose pictures are being made and pictures already made. A miss in find()
 * puts the key in the first set and starts a pool job, whose result comes back as a queued call on
 * the application object and moves to the second set before arrived() is emitted. That call runs
 * on the main thread, so the sets need no lock as long as callers stay there too.
 */
#include "lyrics/stage_pictures.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <new>

namespace velta {

StagePictures::StagePictures(QObject *parent)
    : QObject(parent)
{
}

std::optional<StagePictures::Picture> StagePictures::find(const QString &key, const Make &make)
{
    if (std::optional<Picture> picture = made(key))
        return picture;
    if (m_asked.contains(key))
        return std::nullopt;
    m_asked.insert(key);
    const quint64 generation = m_generation;
    QThreadPool::globalInstance()->start([self = QPointer(this), key, make, generation] {
        Picture picture;
        try {
            picture = make();
        } catch (const std::bad_alloc &) {
            // A picture too large to make is drawn as nothing, like one not made yet.
            picture = {};
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, key, generation, picture = std::move(picture)]() mutable {
                // clear() raises the generation while jobs still run, so a job started at 0 that
                // returns at 1 is dropped. The QPointer covers an owner deleted in the meantime.
                if (!self || self->m_generation != generation)
                    return;
                self->m_asked.remove(key);
                // At the limit the whole set goes, not one entry; later finds make the pictures
                // again.
                if (self->m_made.size() >= maxPictures)
                    self->m_made.clear();
                self->m_made.insert(key, std::move(picture));
                Q_EMIT self->arrived(key);
            },
            Qt::QueuedConnection);
    });
    return std::nullopt;
}

std::optional<StagePictures::Picture> StagePictures::take(const QString &key, const Make &make)
{
    std::optional<Picture> picture = find(key, make);
    // The key is now in neither set, so another take() would make the picture anew.
    if (picture)
        m_made.remove(key);
    return picture;
}

std::optional<StagePictures::Picture> StagePictures::made(const QString &key) const
{
    const auto it = m_made.constFind(key);
    if (it == m_made.constEnd())
        return std::nullopt;
    return *it;
}

void StagePictures::forget(const QString &prefix)
{
    m_made.removeIf([&](const auto &entry) { return entry.key().startsWith(prefix); });
}

void StagePictures::clear()
{
    ++m_generation;
    m_made.clear();
    m_asked.clear();
}

} // namespace velta
