/*
 * Settles the environment variables that name the user's folders, then answers where data, caches,
 * documents, downloads and resources live. settleHome() has to run before the folder functions,
 * because they take their answers from the environment as it stands at each call. It changes that
 * environment with setenv, so it belongs before other threads start reading it.
 */
#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velta::Paths {

namespace {

bool isDirectory(const QByteArray &path)
{
    struct stat info {};
    return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

QByteArray passwordHome()
{
    // sysconf may answer -1 for no fixed limit; 16384 bytes are used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd *found = nullptr;
    // An unknown user is no error here: the call returns 0 and leaves found null.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return {};
    // pw_dir points into the local buffer, so the path is copied out before that goes.
    return QByteArray(found->pw_dir);
}

// Qt names files in UTF-8: a folder whose name is not is reached through a descriptor of
// the open folder, which stays open (and is inherited) for the life of the process.
void nameThroughDescriptor(const char *variable)
{
    const QByteArray value = qgetenv(variable);
    // Bytes that are not UTF-8 do not survive decoding and encoding again, so a difference marks a
    // name Qt cannot carry.
    if (value.isEmpty() || QFile::encodeName(QFile::decodeName(value)) == value)
        return;
    // The descriptor is left open on purpose: with process 4242 and descriptor 5 the variable
    // becomes /proc/4242/fd/5, which resolves only while it is open. If opening fails, the
    // variable keeps its value.
    const int fd = ::open(value.constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    ::setenv(variable, QByteArray("/proc/" + QByteArray::number(::getpid()) + "/fd/" + QByteArray::number(fd)).constData(), 1);
}

} // namespace

bool settleHome(QString *problem)
{
    QByteArray home = qgetenv("HOME");
    if (home.isEmpty()) {
        home = passwordHome();
        if (home.isEmpty() || !home.startsWith('/')) {
            if (problem)
                *problem = QStringLiteral("Velta no sabe cuál es tu carpeta personal: la variable HOME no está "
                                          "definida y el sistema no tiene una para tu usuario.");
            return false;
        }
        // Only a home taken from the password database is checked; a HOME that is already set is
        // accepted as it is.
        if (!isDirectory(home)) {
            if (problem)
                *problem = QStringLiteral("Velta no puede empezar: tu carpeta personal (%1) no existe.")
                               .arg(QFile::decodeName(home));
            return false;
        }
        ::setenv("HOME", home.constData(), 1);
    }
    // Runs after the fallback, so a home just taken from the password database is covered as well.
    for (const char *variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                 "XDG_RUNTIME_DIR"})
        nameThroughDescriptor(variable);
    return true;
}

// XDG_DATA_HOME, XDG_CACHE_HOME and the user-dirs.dirs folders, through QStandardPaths,
// which reads the environment on every call.

QString applicationSupport()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString caches()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
}

QString documents()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString downloads()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

QString resources()
{
    const QString set = qEnvironmentVariable("VELTA_RESOURCES");
    if (!set.isEmpty())
        return set;
    // A program in /usr/bin gives /usr/share/velta.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/velta"));
}

} // namespace velta::Paths
