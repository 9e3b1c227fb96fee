/*
 * Replaces files so that a reader of the target finds either the old content or the complete new
 * one. `write` and `copy` both go through `publish`, which fills a scratch file in the same
 * folder, syncs and closes it, checks it, and then renames it over the target. Until the rename, a
 * failure leaves the target as it was. Errors come back as a code with the name of the step that
 * failed, so `errno` has to be saved before any cleanup call can overwrite it.
 */
#include "platform/durable_file.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velta::DurableFile {

namespace {

Result failedStep(const char *what, int code)
{
    return {code, QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(code)))};
}

// A file beside the target that nobody else uses: same folder, so the rename that
// publishes it never crosses file systems.
int openScratch(const QByteArray &target, int mode, QByteArray &scratch)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        scratch = target + ".velta-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        // O_EXCL makes creation fail if the name exists, even as a link, so another's file is not
        // opened. Only that clash is worth a new name; any other error returns at once with
        // `errno` set for the caller.
        const int fd = ::open(scratch.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// One `write` may take fewer bytes than asked: of 100 bytes it may take 60, and the next round
// sends the other 40. On false, `errno` tells why.
bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            // A write of nothing sets no error, so one is supplied; without this the loop could
            // spin forever.
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Makes the rename itself last through a power loss, since syncing the file does not cover its
// folder entry.
void syncFolder(const QByteArray &target)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(target)).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Some file systems cannot sync a folder; the rename has happened either way.
    ::fsync(fd);
    ::close(fd);
}

// Fills a new scratch file through `fill`, syncs and closes it, checks it with `check`
// and renames it over `target`. Any failure removes the scratch file.
template <typename Fill, typename Check>
Result publish(const QByteArray &target, int mode, Fill fill, Check check)
{
    QByteArray scratch;
    const int fd = openScratch(target, mode, scratch);
    if (fd < 0)
        return failedStep("create", errno);
    struct stat old {};
    // A replaced file keeps its permissions. `mode`, reduced by the umask, counts only when there
    // is no target yet.
    if (::stat(target.constData(), &old) == 0)
        ::fchmod(fd, old.st_mode & 07777);
    const char *step = nullptr;
    // `fill` names its own step. The comma sets "sync" only after a successful fill, so the
    // message fits whichever part failed. Syncing before the rename keeps a crash from leaving the
    // new name on unwritten data.
    if (!fill(fd, step) || (step = "sync", ::fsync(fd) != 0)) {
        const int code = errno;
        ::close(fd);
        ::unlink(scratch.constData());
        return failedStep(step ? step : "write", code);
    }
    // Some file systems report a failed write only at close, so this result counts too.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(scratch.constData());
        return failedStep("close", code);
    }
    if (Result checked = check(scratch); !checked.ok()) {
        ::unlink(scratch.constData());
        return checked;
    }
    if (::rename(scratch.constData(), target.constData()) != 0) {
        const int code = errno;
        ::unlink(scratch.constData());
        return failedStep("rename", code);
    }
    syncFolder(target);
    return {};
}

} // namespace

Result write(const QString &path, QByteArrayView bytes, int mode)
{
    return publish(
        QFile::encodeName(path), mode,
        [bytes](int fd, const char *&step) {
            step = "write";
            return writeAll(fd, bytes.data(), bytes.size());
        },
        [](const QByteArray &) { return Result{}; });
}

Result copy(const QString &from, const QString &to)
{
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return failedStep("open", errno);
    struct stat source {};
    if (::fstat(in, &source) != 0) {
        const int code = errno;
        ::close(in);
        return failedStep("stat", code);
    }
    // A new target gets 0666 less the umask; the source's permissions are not carried over.
    const Result result = publish(
        QFile::encodeName(to), 0666,
        [in](int fd, const char *&step) {
            char buffer[64 * 1024];
            for (;;) {
                // Set again on each round, because the step alternates between reading and
                // writing.
                step = "read";
                const ssize_t n = ::read(in, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return false;
                if (n == 0)
                    return true;
                step = "write";
                if (!writeAll(fd, buffer, n))
                    return false;
            }
        },
        [&source](const QByteArray &scratch) {
            struct stat copied {};
            if (::stat(scratch.constData(), &copied) != 0)
                return failedStep("stat", errno);
            // The size was taken before copying, so a source that grew or shrank meanwhile fails
            // as well. With 60 of 100 bytes copied, the result is EIO and the scratch file is
            // removed.
            if (copied.st_size != source.st_size)
                return Result{EIO, QStringLiteral("the copy holds %1 of %2 bytes").arg(copied.st_size).arg(source.st_size)};
            return Result{};
        });
    ::close(in);
    return result;
}

QString asideName(const QString &path, const QString &suffix)
{
    QString name = path + suffix;
    // `exists` follows links and is false for a dangling one, hence the second test. If
    // "a.json.bad" is taken, the next tries are "a.json.bad-2" and "a.json.bad-3". The name is not
    // reserved.
    for (int n = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n)
        name = path + suffix + QLatin1Char('-') + QString::number(n);
    return name;
}

} // namespace velta::DurableFile
