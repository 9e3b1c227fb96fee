#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace velta::Paths {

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
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/velta"));
}

} // namespace velta::Paths
