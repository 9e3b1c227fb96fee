// Which streams are the player's: judged once per stream, from /proc, on a thread of its own.

#include "platform/linux/pipewire/pipewire_tap_impl.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace velta {

namespace {

// The parent of a process, from its /proc stat; 0 when it cannot be told.
int parentOf(int pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char line[1024];
    const ssize_t n = ::read(fd, line, sizeof line - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    line[n] = 0;
    // The name may hold spaces and parentheses: the fields follow the last ')'.
    const char *close = std::strrchr(line, ')');
    char state = 0;
    int parent = 0;
    if (!close || std::sscanf(close + 1, " %c %d", &state, &parent) != 2)
        return 0;
    return parent;
}

// Whether `pid` is `ancestor` or one of its descendants: its own line of parents only,
// never the whole process table.
bool descendsFrom(int pid, int ancestor)
{
    for (int hops = 0; pid > 0 && hops < 128; ++hops) {
        if (pid == ancestor)
            return true;
        pid = parentOf(pid);
    }
    return false;
}

QString binaryOf(int pid)
{
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName();
}

} // namespace

void PipeWireTapBackend::Impl::lookUpPlayer(const QString &bundleID)
{
    if (!players)
        return;
    QPointer<PipeWireTapBackend> self(q);
    players(bundleID, [this, self, bundleID](int pid) {
        if (!self || (pids.count(bundleID) && pids[bundleID] == pid))
            return;
        pids[bundleID] = pid;
        streamsChanged = true;
        schedule();
    });
}

void PipeWireTapBackend::Impl::forget(std::uint32_t stream)
{
    kin.erase(stream);
    judging.erase(stream);
}

std::vector<const PipeWireTapBackend::Impl::Node *> PipeWireTapBackend::Impl::streamsOf(const QString &bundleID,
                                                                                       bool *pending)
{
    std::vector<const Node *> found;
    const auto known = pids.find(bundleID);
    if (known == pids.end() || known->second <= 0)
        return found;
    if (known->second != kinOwner) {
        // Another player, or the player restarted: every stream is judged again.
        kinOwner = known->second;
        kin.clear();
        judging.clear();
        ownerBinary.reset();
        askedBinary = false;
        ++kinGeneration;
    }
    std::vector<std::pair<std::uint32_t, int>> ask;
    bool waiting = false;
    for (const auto &[id, node] : nodes) {
        if (!node->described || node->mediaClass != QLatin1String(kStreamClass))
            continue;
        const auto judged = kin.find(id);
        if (judged == kin.end()) {
            waiting = true;
            if (judging.insert(id).second)
                ask.emplace_back(id, processOf(*node));
        } else if (judged->second) {
            found.push_back(node.get());
        }
    }
    const bool wantBinary = !askedBinary && found.empty();
    if (!ask.empty() || wantBinary) {
        askedBinary = askedBinary || wantBinary;
        judgeKin(std::move(ask), wantBinary);
    }
    waiting = waiting || (found.empty() && !ownerBinary);
    if (pending)
        *pending = waiting;
    if (!found.empty() || !ownerBinary || ownerBinary->isEmpty())
        return found;
    // Sandboxed players report process ids of another namespace: fall back to the binary.
    for (const auto &[id, node] : nodes) {
        if (node->described && node->mediaClass == QLatin1String(kStreamClass) && processOf(*node) != getpid()
            && (node->binary == *ownerBinary || node->appName.compare(*ownerBinary, Qt::CaseInsensitive) == 0))
            found.push_back(node.get());
    }
    return found;
}

void PipeWireTapBackend::Impl::judgeKin(std::vector<std::pair<std::uint32_t, int>> streams, bool binary)
{
    if (!judge.isRunning()) {
        judgeContext.moveToThread(&judge);
        judge.start(QThread::LowPriority);
    }
    // The destructor ends the thread before the backend goes, so the answer lands on a
    // live backend or is dropped with it.
    QMetaObject::invokeMethod(&judgeContext, [backend = q, streams = std::move(streams), binary, owner = kinOwner,
                                              generation = kinGeneration] {
        std::vector<std::pair<std::uint32_t, bool>> verdicts;
        for (const auto &[id, pid] : streams)
            verdicts.emplace_back(id, pid > 0 && descendsFrom(pid, owner));
        std::optional<QString> name;
        if (binary)
            name = binaryOf(owner);
        QMetaObject::invokeMethod(
            backend, [backend, verdicts = std::move(verdicts), name = std::move(name), generation] {
                Impl &d = *backend->d;
                if (generation != d.kinGeneration)
                    return;
                for (const auto &[id, inFamily] : verdicts) {
                    // A stream that went, or changed process, while it was judged is judged again.
                    if (d.judging.erase(id) && d.nodes.count(id))
                        d.kin[id] = inFamily;
                }
                if (name)
                    d.ownerBinary = name;
                d.streamsChanged = true;
                d.schedule();
            },
            Qt::QueuedConnection);
    });
}

} // namespace velta
