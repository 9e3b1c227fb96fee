#pragma once

#include "private_bus.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace velta::test {

// Which island the program makes: the compositor's layer-shell surface, or, where it
// cannot reach the compositor (as on a desktop without a layer shell), an XWayland window.
enum class IslandKind { layerShell, xwayland };

// The real program started as a login would: no QT_QPA_PLATFORM, in the Wayland
// session, with a session bus of its own.
class VeltaProcess {
public:
    explicit VeltaProcess(const QStringList &arguments = {}, IslandKind kind = IslandKind::layerShell)
        : m_kind(kind)
    {
        m_process.setProcessEnvironment(environment());
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral(VELTA_PROGRAM), arguments);
    }
    explicit VeltaProcess(IslandKind kind)
        : VeltaProcess({}, kind)
    {
    }
    ~VeltaProcess()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished();
    }

    // Another start of the program on the same bus, run to its end; its exit code.
    int runAgain(const QStringList &arguments)
    {
        QProcess again;
        again.setProcessEnvironment(environment());
        again.start(QStringLiteral(VELTA_PROGRAM), arguments);
        return again.waitForFinished(20000) ? again.exitCode() : -1;
    }

    QString output()
    {
        m_output += QString::fromUtf8(m_process.readAll());
        return m_output;
    }
    bool isRunning() const { return m_process.state() == QProcess::Running; }

private:
    QProcessEnvironment environment()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (m_kind == IslandKind::xwayland)
            environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
        return environment;
    }

    IslandKind m_kind;
    test::PrivateBus m_bus;
    QProcess m_process;
    QString m_output;
};

} // namespace velta::test
