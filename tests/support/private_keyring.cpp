/*
 * Runs a real gnome-keyring daemon on a test's bus and lets the test answer its unlock prompt.
 * Where prompts are wanted, the prompter is built first: its constructor brings up Xvfb and writes
 * the service file, and the bus takes that folder when it is created. The keyring then joins the
 * bus. A failed start throws nothing and only leaves isRunning() false, so callers have to ask.
 */
#include "private_keyring.h"

#include "wait.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcessEnvironment>

namespace velta::test {

PrivateKeyring::PrivateKeyring(PrivateBus &bus, const QByteArray &password)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    m_daemon.setProcessEnvironment(env);
    m_daemon.start(QStringLiteral("gnome-keyring-daemon"),
                   {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!m_daemon.waitForStarted(10000))
        return;
    // --unlock reads the password from standard input, up to its end.
    m_daemon.write(password);
    m_daemon.closeWriteChannel();
    // A started process is not yet a usable service, so readiness means its name is on the bus. If
    // 20 s pass without it, m_running stays false and the process is left to the destructor.
    m_running = waitUntil(
        [&] { return bus.connection().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(); },
        20000);
}

PrivateKeyring::~PrivateKeyring()
{
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(5000))
        m_daemon.kill();
}

PrivatePrompter::PrivatePrompter()
{
    // A display number nobody holds; Xvfb refuses one that is taken, and the next is tried.
    // -noreset: the server would reset as its last client leaves, refusing a program that
    // connects during the reset.
    for (int number = 90 + int(QCoreApplication::applicationPid() % 100); number < 400 && m_display.isEmpty(); number += 7) {
        // A number with a lock file is skipped without starting a server. Process 1234 begins at
        // 90 + 34 = 124, then tries 131, 138 and so on below 400.
        if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
            continue;
        m_server.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(number), QStringLiteral("-screen"), QStringLiteral("0"),
                                                QStringLiteral("800x600x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                                QStringLiteral("-noreset")});
        if (!m_server.waitForStarted(5000))
            return;
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
        // Watching for the server's exit too keeps a refused number from costing the full 10 s.
        // The second state check matters because the socket may belong to another server while
        // this one has quit.
        if (waitUntil([&] { return QFile::exists(socket) || m_server.state() == QProcess::NotRunning; }, 10000)
            && m_server.state() == QProcess::Running)
            m_display = QStringLiteral(":%1").arg(number);
        else
            m_server.waitForFinished(2000);
    }
    if (m_display.isEmpty())
        return;
    QFile service(m_dir.path() + QStringLiteral("/org.gnome.keyring.SystemPrompter.service"));
    if (!service.open(QIODevice::WriteOnly)) {
        // An empty display is what isRunning() reports as failure; the destructor still ends the
        // server, as it looks at the process state instead.
        m_display.clear();
        return;
    }
    service.write(QStringLiteral("[D-BUS Service]\nName=org.gnome.keyring.SystemPrompter\n"
                                 "Exec=/usr/bin/env DISPLAY=%1 /usr/libexec/gcr-prompter\n")
                      .arg(m_display)
                      .toUtf8());
}

PrivatePrompter::~PrivatePrompter()
{
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
    }
}

QString PrivatePrompter::xdotool(const QStringList &args) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString PrivatePrompter::promptWindow() const
{
    // The search prints one window id per line and the first is taken: "123\n456" gives "123".
    return xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("Unlock")}).section(u'\n', 0, 0);
}

bool PrivatePrompter::answer(const QList<QStringList> &commands, const std::function<bool()> &answered) const
{
    // The condition is asked before each of the five tries, so nothing is typed once it holds. A
    // try without a window only waits up to 1 s. Later tries repeat the whole command list, so it
    // must bear being run again.
    for (int attempt = 0; attempt < 5 && !answered(); ++attempt) {
        const QString window = promptWindow();
        if (window.isEmpty()) {
            waitUntil(answered, 1000);
            continue;
        }
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        for (const QStringList &command : commands)
            xdotool(command);
        waitUntil(answered, 3000);
    }
    return answered();
}

} // namespace velta::test
