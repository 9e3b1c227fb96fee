#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QTemporaryDir>

#include <optional>

#include <gtest/gtest.h>

namespace velta::test {

// Points HOME and the per-user XDG folders (config, data, cache, state, runtime and the
// user-dirs Documents and Downloads) at a fresh temporary folder, and restores the
// environment afterwards. XDG_DATA_DIRS stays: it only holds read-only system data
// (icons, MIME types) that tests may need.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    QString path() const { return m_dir.path(); }
    QString configHome() const { return path() + QStringLiteral("/.config"); }
    QString dataHome() const { return path() + QStringLiteral("/.local/share"); }
    QString cacheHome() const { return path() + QStringLiteral("/.cache"); }
    QString documents() const { return path() + QStringLiteral("/Documents"); }
    QString downloads() const { return path() + QStringLiteral("/Downloads"); }

private:
    void setEnv(const char *name, const QString &value);

    QTemporaryDir m_dir;
    QHash<QByteArray, std::optional<QByteArray>> m_saved;
};

// For the life of a test process: a private runtime folder when the environment names
// none, as a packager's clean build has it. Qt warns without one (and the tests fail on
// Qt's warnings); the programs the tests start inherit it.
class ProcessRuntimeFolder {
public:
    ProcessRuntimeFolder();
    ProcessRuntimeFolder(const ProcessRuntimeFolder &) = delete;
    ProcessRuntimeFolder &operator=(const ProcessRuntimeFolder &) = delete;

private:
    std::optional<QTemporaryDir> m_dir;
};

// A test fixture whose every case runs in its own temporary home.
class TempHomeTest : public ::testing::Test {
protected:
    TempHome home;
};

} // namespace velta::test
