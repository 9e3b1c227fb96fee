#include "platform/folder_watcher.h"

#include <QSocketNotifier>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace velta {

struct FolderWatcher::Backend {
    int fd = -1;
    int wd = -1;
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
        wd = -1;
    }
    ~Backend() { close(); }
};

FolderWatcher::FolderWatcher(QObject *parent)
    : QObject(parent)
    , m_backend(std::make_unique<Backend>())
{
}

FolderWatcher::~FolderWatcher() = default;

bool FolderWatcher::watch(const QString &path, Watch what)
{
    stop();
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return false;
    uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (what == Watch::entriesAndWrites)
        mask |= IN_CLOSE_WRITE;
    int wd = inotify_add_watch(fd, path.toLocal8Bit().constData(), mask);
    if (wd < 0) {
        ::close(fd);
        return false;
    }
    m_backend->fd = fd;
    m_backend->wd = wd;
    m_backend->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_backend->notifier.get(), &QSocketNotifier::activated, this, &FolderWatcher::onReadable);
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

void FolderWatcher::onReadable()
{
    alignas(inotify_event) char buffer[16384];
    bool any = false;
    bool gone = false;
    for (;;) {
        ssize_t n = ::read(m_backend->fd, buffer, sizeof buffer);
        if (n <= 0)
            break; // EAGAIN: drained
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            any = true;
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))
                gone = true;
            at += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    if (gone)
        stop();
    if (any)
        Q_EMIT changed();
}

} // namespace velta
