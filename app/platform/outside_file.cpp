/*
 * Reads a whole file into memory under a size cap, or tells why it did not. read() opens the path
 * first and then questions the open descriptor, so type, size, time and bytes belong to the same
 * file even if the path is replaced meanwhile. A refusal at any step returns a fresh result from
 * outsideFailure, which carries no bytes, not even those already read.
 */
#include "platform/outside_file.h"

#include "platform/log.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velta {

namespace {

// Large enough that a few MB take few calls, small enough that one step is quick.
constexpr qint64 outsideReadStep = 256 * 1024;

QString outsideKindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

OutsideFile outsideFailure(OutsideFile::Failure failure, const QString &path, const QString &why)
{
    OutsideFile out;
    out.failure = failure;
    // The path is outside text too, so it is quoted and escaped before it goes into the message.
    out.error = QStringLiteral("%1: %2").arg(logText(path), why);
    return out;
}

QString outsideErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

OutsideFile OutsideFile::read(const QString &path, qint64 maxBytes, Links links)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer. O_CLOEXEC
    // keeps the descriptor out of programs started later, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == Links::refuse)
        flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(name.constData(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved at once, since later calls may overwrite errno.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return outsideFailure(Failure::missing, path, QStringLiteral("missing"));
        // When links are followed, ELOOP means a circular or overlong chain and ends as unreadable
        // below.
        if (error == ELOOP && links == Links::refuse)
            return outsideFailure(Failure::notRegular, path, QStringLiteral("a link, not taken"));
        if (error == ENXIO)
            return outsideFailure(Failure::notRegular, path, QStringLiteral("a socket or a device without a reader"));
        return outsideFailure(Failure::unreadable, path, outsideErrnoText(error));
    }
    // Closes the descriptor on every return from here on.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return outsideFailure(Failure::unreadable, path, outsideErrnoText(errno));
    if (!S_ISREG(st.st_mode))
        return outsideFailure(Failure::notRegular, path, outsideKindOf(st.st_mode));
    if (st.st_size > maxBytes)
        return outsideFailure(Failure::tooLarge, path,
                      QStringLiteral("%1 bytes, more than the %2 allowed").arg(qint64(st.st_size)).arg(maxBytes));
    // A regular file: reads may block (as they do on a slow disk), never wait for a writer.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    OutsideFile out;
    out.size = qint64(st.st_size);
    out.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // One byte past the cap tells a file that grew meanwhile.
    out.bytes.resize(qsizetype(std::min(maxBytes + 1, std::max<qint64>(out.size, 0) + 1)));
    qint64 filled = 0;
    for (;;) {
        // A full buffer means either too much data or a need for more room. With a cap of 100 and
        // a reported size of 10 it starts at 11 bytes; if the file grew and fills those, it
        // becomes 101, and filling that too is refused.
        if (filled == out.bytes.size()) {
            if (filled > maxBytes)
                return outsideFailure(Failure::tooLarge, path, QStringLiteral("grew past the %1 bytes allowed").arg(maxBytes));
            out.bytes.resize(qsizetype(std::min(maxBytes + 1, filled + outsideReadStep)));
        }
        // Never zero, as a full buffer has just been enlarged, so a read of 0 bytes can only mean
        // the end of the file.
        const size_t step = size_t(std::min<qint64>(outsideReadStep, out.bytes.size() - filled));
        const ssize_t got = ::read(fd, out.bytes.data() + filled, step);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return outsideFailure(Failure::unreadable, path, outsideErrnoText(errno));
        }
        if (got == 0)
            break;
        filled += got;
    }
    // Drops the unused tail. The size field keeps what fstat told, so it can differ from the
    // length of bytes if the file changed meanwhile.
    out.bytes.truncate(qsizetype(filled));
    return out;
}

} // namespace velta
