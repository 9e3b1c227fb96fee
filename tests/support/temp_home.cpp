/*
 * Points the process environment at temporary folders. TempHome builds its tree, then sets each
 * variable through setEnv, which records the earlier state for the destructor to put back.
 * ProcessRuntimeFolder only fills in a missing runtime folder and leaves the variable set.
 */
#include "temp_home.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>

#include <stdexcept>

namespace velta::test {

ProcessRuntimeFolder::ProcessRuntimeFolder()
{
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    // Made with mode 0700, as Qt wants a runtime folder.
    m_dir.emplace(QDir::tempPath() + QStringLiteral("/velta-test-runtime-XXXXXX"));
    if (m_dir->isValid())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir->path()));
}

TempHome::TempHome()
{
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create a temporary home");
    QString runtime = path() + QStringLiteral("/runtime");
    for (const QString &d : {configHome(), dataHome(), cacheHome(), path() + QStringLiteral("/.local/state"),
                             runtime, documents(), downloads()})
        QDir().mkpath(d);
    // mkpath leaves the mode to the umask, so access is narrowed to the owner here.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QFile dirs(configHome() + QStringLiteral("/user-dirs.dirs"));
    if (dirs.open(QIODevice::WriteOnly))
        dirs.write("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");

    setEnv("HOME", path());
    setEnv("XDG_CONFIG_HOME", configHome());
    setEnv("XDG_DATA_HOME", dataHome());
    setEnv("XDG_CACHE_HOME", cacheHome());
    setEnv("XDG_STATE_HOME", path() + QStringLiteral("/.local/state"));
    setEnv("XDG_RUNTIME_DIR", runtime);
    // This folder is not created, so lookups there find no system-wide configuration.
    setEnv("XDG_CONFIG_DIRS", path() + QStringLiteral("/etc-xdg"));
}

TempHome::~TempHome()
{
    for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
        // An empty optional marks a variable that was unset, which is removed again rather than
        // left as an empty string.
        if (it.value())
            qputenv(it.key().constData(), *it.value());
        else
            qunsetenv(it.key().constData());
    }
}

void TempHome::setEnv(const char *name, const QString &value)
{
    // Only the first call for a name saves; a second would otherwise record the temporary value as
    // the original.
    if (!m_saved.contains(name))
        m_saved.insert(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
    qputenv(name, value.toLocal8Bit());
}

} // namespace velta::test
