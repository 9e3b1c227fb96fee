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

namespace velta {

namespace {

bool &lookupsStopped()
{
    static bool stopped = false;  // under iconThemeLock
    return stopped;
}

constexpr int keptKinds = 1024;  // a few hundred kinds at most; past this nothing more is kept
const char *const iconLookupKind = "file icons";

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
    return lock;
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
        // A lookup still running on the pool when the application goes would draw with a
        // theme and a platform being torn down: the application's end waits for the one
        // running (a moment; never more than two seconds) and no other starts.
        qAddPostRoutine([] {
            const bool held = iconThemeLock().tryLock(2000);
            lookupsStopped() = true;
            if (held)
                iconThemeLock().unlock();
        });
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
    return m_state->known.contains(keyOf(path, size, ratioOr(ratio), QFileInfo(path).isDir()));
}

QImage FileIcons::forFile(const QString &path, int size, qreal ratio, QObject *context, Ready ready)
{
    const bool folder = QFileInfo(path).isDir();
    ratio = ratioOr(ratio);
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
