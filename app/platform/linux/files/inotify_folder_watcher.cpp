#include "platform/folder_watcher.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace velta {

namespace {

constexpr uint32_t folderGoneMask = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;

// The folder holding `path`; empty at the root.
QString watchedParentOf(const QString &path)
{
    const QString parent = QFileInfo(path).path();
    return parent == path ? QString() : parent;
}

} // namespace

struct FolderWatcher::Backend {
    int fd = -1;
    int folderWd = -1;   // the folder itself, while it is there
    int ancestorWd = -1; // when its return is followed: the nearest existing folder above it
    QString path;
    QString ancestor;
    QString nextName; // the name under `ancestor` on the way to `path`
    uint32_t mask = 0;
    bool followReturn = false;
    std::unique_ptr<QSocketNotifier> notifier;

    void close()
    {
        notifier.reset();
        // Closing an inotify descriptor waits for the kernel to retire its marks, which
        // has taken half a second on a busy machine: not the main thread's wait. The
        // descriptor stays open until then, so its number cannot be reused meanwhile.
        if (fd >= 0)
            std::thread([fd = fd] { ::close(fd); }).detach();
        fd = -1;
        folderWd = ancestorWd = -1;
    }
    ~Backend() { close(); }

    void unwatch(int &wd)
    {
        if (wd >= 0)
            inotify_rm_watch(fd, wd);
        wd = -1;
    }

    bool watchFolder() { return (folderWd = inotify_add_watch(fd, QFile::encodeName(path).constData(), mask)) >= 0; }

    // Watches the folder and, when its return is followed, the nearest existing folder
    // above it: the folder's own removal is told by its parent at once (the folder itself
    // tells it only once nothing holds it open any more), and its making likewise. False
    // when nothing can be watched.
    bool arm()
    {
        unwatch(folderWd);
        unwatch(ancestorWd);
        if (!followReturn)
            return watchFolder();
        QString below = path;
        for (QString dir = watchedParentOf(path); !dir.isEmpty(); below = dir, dir = watchedParentOf(dir)) {
            ancestorWd = inotify_add_watch(fd, QFile::encodeName(dir).constData(),
                                           IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF
                                               | IN_MOVE_SELF | IN_ONLYDIR);
            if (ancestorWd >= 0) {
                ancestor = dir;
                nextName = QFileInfo(below).fileName();
                break;
            }
        }
        // After the ancestor, so a folder made meanwhile is not missed.
        watchFolder();
        return folderWd >= 0 || ancestorWd >= 0;
    }
};

FolderWatcher::FolderWatcher(QObject *parent)
    : QObject(parent)
    , m_backend(std::make_unique<Backend>())
{
}

FolderWatcher::~FolderWatcher() = default;

bool FolderWatcher::watch(const QString &path, Watch what, Return follow)
{
    stop();
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return false;
    Backend &b = *m_backend;
    b.fd = fd;
    b.path = path;
    b.followReturn = follow == Return::follow;
    b.mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (what == Watch::entriesAndWrites)
        b.mask |= IN_CLOSE_WRITE;
    if (!b.arm()) {
        b.close();
        return false;
    }
    b.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(b.notifier.get(), &QSocketNotifier::activated, this, &FolderWatcher::onReadable);
    return true;
}

void FolderWatcher::stop()
{
    m_backend->close();
}

bool FolderWatcher::isWatching() const
{
    return m_backend->fd >= 0;
}

bool FolderWatcher::isFolderWatched() const
{
    return m_backend->folderWd >= 0;
}

void FolderWatcher::onReadable()
{
    Backend &b = *m_backend;
    alignas(inotify_event) char buffer[16384];
    bool any = false;
    bool gone = false;
    bool nearer = false;
    bool overflow = false;
    for (;;) {
        ssize_t n = ::read(b.fd, buffer, sizeof buffer);
        if (n <= 0)
            break; // EAGAIN: drained
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost (thousands of files deleted at once): the folder's own
                // removal may be among them.
                overflow = true;
            } else if (event->wd == b.folderWd && b.folderWd >= 0) {
                any = true;
                if (event->mask & folderGoneMask)
                    gone = true;
            } else if (event->wd == b.ancestorWd && b.ancestorWd >= 0) {
                // The folder (or a folder on the way to it) came or went, or the ancestor
                // itself went.
                if ((event->mask & folderGoneMask)
                    || (event->len > 0 && QFile::decodeName(event->name) == b.nextName))
                    nearer = true;
            }
            at += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    if (overflow) {
        any = true;
        gone = true;
    }
    if (gone && !b.followReturn) {
        // Lost events may hide nothing: the watch ends only when the folder is gone.
        if (!overflow || !b.arm())
            stop();
    } else if (gone || nearer) {
        if (!b.arm())
            stop();
        // The folder went or came back (perhaps as a link): its entries changed.
        any = true;
    }
    if (any)
        Q_EMIT changed();
}

} // namespace velta
