#include "design/file_icons.h"

#include "design/symbol.h"
#include "platform/io_pool.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QMimeDatabase>
#include <QMutex>
#include <QPixmap>
#include <QPointer>
#include <QSet>

#include <atomic>

namespace velta {

namespace {

bool &lookupsStopped()
{
    static bool stopped = false;  // under iconThemeLock
    return stopped;
}

constexpr int keptKinds = 1024;  // a few hundred kinds at most; past this nothing more is kept
const char *const iconLookupKind = "file icons";

// Whether the MIME database is in memory: its first use reads and parses the system's,
// which takes a good part of a second, so that is done on a worker and the main thread
// asks it nothing before.
std::atomic<bool> mimeDatabaseLoaded{false};

void loadMimeDatabase()
{
    const QMimeDatabase database;
    database.mimeTypeForName(QStringLiteral("text/plain"));
    database.mimeTypeForFile(QStringLiteral("x.txt"), QMimeDatabase::MatchExtension);
    mimeDatabaseLoaded.store(true);
}

QString kindOf(const QString &path, bool folder)
{
    if (folder)
        return QStringLiteral("inode/directory");
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    return type.isValid() ? type.name() : QStringLiteral("application/octet-stream");
}

qreal ratioOr(qreal ratio)
{
    if (ratio > 0)
        return ratio;
    return qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
}

} // namespace

QMutex &iconThemeLock()
{
    static QMutex lock;
    // A lookup still running on the pool when the application goes would draw with a
    // theme and a platform being torn down: the application's end waits for the one
    // running (a moment; never more than two seconds) and no other starts.
    static const bool watched = [] {
        qAddPostRoutine([] {
            const bool held = lock.tryLock(2000);
            lookupsStopped() = true;
            if (held)
                lock.unlock();
        });
        return true;
    }();
    Q_UNUSED(watched);
    return lock;
}

bool iconLookupsStopped()
{
    return lookupsStopped();
}

struct FileIcons::State {
    Lookup lookup;
    // Touched on the main thread only; the workers' answers come back queued.
    QHash<QString, QImage> known;
    QHash<QString, QList<std::pair<QPointer<QObject>, Ready>>> waiting;
};

FileIcons::FileIcons(Lookup lookup)
    : m_state(std::make_shared<State>())
{
    m_state->lookup = std::move(lookup);
}

FileIcons::~FileIcons() = default;

FileIcons &FileIcons::shared()
{
    static auto *icons = [] {
        iconThemeLock(); // its end is watched from now on
        return new FileIcons(&FileIcons::themeIcon);
    }();
    return *icons;
}

QImage FileIcons::generic(bool folder, int size, qreal ratio)
{
    return Symbol::pixmap(folder ? QStringLiteral("folder") : QStringLiteral("doc"), size, QColor(230, 230, 235),
                          ratioOr(ratio))
        .toImage();
}

QImage FileIcons::themeIcon(const QString &kind, int size, qreal ratio)
{
    QMutexLocker lock(&iconThemeLock());
    // Past the application's end the theme and the pixmaps are gone (see shared()).
    if (lookupsStopped())
        return {};
    QIcon icon;
    if (kind == QLatin1String("inode/directory")) {
        icon = QIcon::fromTheme(QStringLiteral("folder"));
    } else {
        const QMimeType type = QMimeDatabase().mimeTypeForName(kind);
        if (type.isValid() && !type.isDefault())
            icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
        if (icon.isNull())
            icon = QIcon::fromTheme(QStringLiteral("text-x-generic"));
    }
    // Off the main thread Qt draws into a pixmap only where the platform keeps pixmaps as
    // images (X11, Wayland); elsewhere it gives a null one and the generic icon stays.
    return icon.isNull() ? QImage() : icon.pixmap(QSize(size, size), ratio).toImage();
}

QString FileIcons::keyOf(const QString &path, int size, qreal ratio, bool folder)
{
    return kindOf(path, folder) + QLatin1Char('@') + QString::number(size) + QLatin1Char('x') + QString::number(ratio);
}

bool FileIcons::isKnown(const QString &path, int size, qreal ratio) const
{
    if (!mimeDatabaseLoaded.load())
        return false;
    return m_state->known.contains(keyOf(path, size, ratioOr(ratio), QFileInfo(path).isDir()));
}

QImage FileIcons::forFile(const QString &path, int size, qreal ratio, QObject *context, Ready ready)
{
    const bool folder = QFileInfo(path).isDir();
    ratio = ratioOr(ratio);
    if (!folder && !mimeDatabaseLoaded.load()) {
        // A file's kind is told once the database is in; then this call is made again.
        std::weak_ptr<State> weak = m_state;
        const bool told = context != nullptr && ready;
        IoPool::shared().start(
            [this, weak, path, size, ratio, told, owner = QPointer<QObject>(context), ready = std::move(ready)] {
                // Under the lock the application's end waits for: the database must not be
                // read while Qt's statics go.
                QMutexLocker held(&iconThemeLock());
                if (lookupsStopped())
                    return;
                loadMimeDatabase();
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [this, weak, path, size, ratio, told, owner, ready] {
                        // On the main thread, where the icons are let go: a state still
                        // there is this object's.
                        if (weak.expired() || (told && !owner))
                            return;
                        if (told && isKnown(path, size, ratio))
                            ready(forFile(path, size, ratio));
                        else
                            forFile(path, size, ratio, owner.data(), told ? ready : Ready());
                    },
                    Qt::QueuedConnection);
            },
            iconLookupKind); // refused: the generic icon stays
        return generic(folder, size, ratio);
    }
    const QString key = keyOf(path, size, ratio, folder);
    if (auto it = m_state->known.constFind(key); it != m_state->known.constEnd())
        return *it;
    const QImage placeholder = generic(folder, size, ratio);
    if (m_state->known.size() >= keptKinds)
        return placeholder;
    const bool asked = m_state->waiting.contains(key);
    auto &waiting = m_state->waiting[key];
    if (ready && context)
        waiting.append({QPointer<QObject>(context), std::move(ready)});
    if (asked)
        return placeholder;
    const QString kind = kindOf(path, folder);
    std::weak_ptr<State> weak = m_state;
    const bool started = IoPool::shared().start([weak, kind, key, size, ratio, lookup = m_state->lookup, placeholder] {
        QImage found = lookup(kind, size, ratio);
        if (found.isNull())
            found = placeholder;
        // Held while the answer is posted, so the application is still there to take it.
        QMutexLocker held(&iconThemeLock());
        if (lookupsStopped())
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [weak, key, found] {
                const std::shared_ptr<State> state = weak.lock();
                if (!state)
                    return;
                state->known.insert(key, found);
                for (auto &[owner, deliver] : state->waiting.take(key))
                    if (owner)
                        deliver(found);
            },
            Qt::QueuedConnection);
    }, iconLookupKind);
    if (!started)
        m_state->waiting.remove(key);
    return placeholder;
}

} // namespace velta
