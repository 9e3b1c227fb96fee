/*
 * Runs dbus-daemon for tests in two ways. PrivateBus writes a configuration into its own folder,
 * keeps the daemon as a child process and takes the address from its first line of output; its
 * connections are named so that they can be dropped before the daemon is stopped.
 * ProcessSessionBus works without Qt's process classes, lets the daemon detach and exports its
 * address to the environment, keeping only the pid to end it by.
 */
#include "private_bus.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QtGlobal>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace velta::test {

namespace {

// Qt hands back the existing connection when a name is already in use, so every bus and connection
// needs a name of its own in this process.
QString uniqueName(const char *prefix)
{
    static QAtomicInt counter;
    return QStringLiteral("%1-%2").arg(QLatin1String(prefix)).arg(counter.fetchAndAddRelaxed(1));
}

// The processes connected to the bus other than the test itself: services it started on
// demand, which outlive the daemon for a moment.
QList<pid_t> peerProcesses(QDBusConnection connection)
{
    QList<pid_t> out;
    QDBusConnectionInterface *bus = connection.interface();
    if (!connection.isConnected() || !bus)
        return out;
    const uint daemon = bus->servicePid(QStringLiteral("org.freedesktop.DBus")).value();
    // Names starting with ":" are the unique ones, one per connection; well-known names would only
    // repeat the same processes.
    for (const QString &name : bus->registeredServiceNames().value()) {
        if (!name.startsWith(u':'))
            continue;
        // A peer that left since the listing gives an invalid reply, which reads as 0 and is
        // passed over.
        const uint pid = bus->servicePid(name).value();
        if (pid > 0 && pid != daemon && pid_t(pid) != ::getpid() && !out.contains(pid_t(pid)))
            out.append(pid_t(pid));
    }
    return out;
}

// Signal 0 only tests for existence. A zombie still passes that test until its parent reaps it, so
// its state is looked up as well.
bool ended(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The command name sits in parentheses and may contain some itself, so the last one counts: in
    // "42 (a) b) Z 1" the state follows two characters after it.
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && line.mid(close + 2, 1) == "Z";
}

// Waits for them to end, so what they write on their way out is written before the test's
// folders go; those still there after a while are killed.
void awaitEnd(const QList<pid_t> &pids)
{
    // One clock for the whole list: 5 s in total, not for each process.
    QElapsedTimer clock;
    clock.start();
    for (pid_t pid : pids) {
        while (!ended(pid) && clock.elapsed() < 5000)
            QThread::msleep(20);
        if (!ended(pid))
            ::kill(pid, SIGKILL);
    }
}

} // namespace

PrivateBus::PrivateBus(const QString &serviceDir)
{
    QString config = m_dir.path() + QStringLiteral("/bus.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // Both placeholders are filled in one call, so a "%2" inside the folder's path is not replaced
    // in turn. Without a service folder the second becomes empty.
    file.write(QStringLiteral(
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:dir=%1</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "%2"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n")
                   .arg(m_dir.path(),
                        serviceDir.isEmpty() ? QString()
                                             : QStringLiteral("  <servicedir>%1</servicedir>\n").arg(serviceDir.toHtmlEscaped()))
                   .toUtf8());
    file.close();

    m_daemon.setProgram(QStringLiteral("dbus-daemon"));
    // Without forking, the daemon stays the child that QProcess started, so terminate() and kill()
    // reach it.
    m_daemon.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                           QStringLiteral("--print-address=1")});
    // Keeps warnings on standard error from being read as the address.
    m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
    m_daemon.start();
    if (!m_daemon.waitForStarted(5000))
        return;
    // Goes on until a full line is there; 5 s of silence or the daemon's exit ends it.
    while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(5000)) {
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    // Set only once the daemon has started; the destructor takes an empty name to mean there is no
    // connection to query or drop.
    m_name = uniqueName("velta-test-bus");
}

ProcessSessionBus::ProcessSessionBus()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return;
    // Nothing on it starts by itself: a service the tests want, they start. Plain stdio:
    // Qt's process classes want the application object, which must come after.
    char config[] = "/tmp/velta-test-bus-XXXXXX";
    const int fd = ::mkstemp(config);
    if (fd < 0)
        return;
    const char text[] = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // The size less one leaves out the terminating zero.
    const bool written = ::write(fd, text, sizeof text - 1) == ssize_t(sizeof text - 1);
    ::close(fd);
    // With --fork the launched process exits once the daemon is up, so pclose() returns while the
    // daemon lives on; its pid has to be printed to be known.
    FILE *daemon = written ? ::popen((std::string("dbus-daemon --fork --print-address=1 --print-pid=1 --config-file=")
                                      + config).c_str(), "r")
                           : nullptr;
    char address[512] = {};
    char pid[32] = {};
    // The address comes on the first line and the pid on the second; both must arrive before the
    // environment is touched.
    const bool read = daemon && std::fgets(address, sizeof address, daemon) && std::fgets(pid, sizeof pid, daemon);
    if (daemon)
        ::pclose(daemon);
    ::unlink(config);
    if (!read)
        return;
    m_pid = std::strtol(pid, nullptr, 10);
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray(address).trimmed());
}

ProcessSessionBus::~ProcessSessionBus()
{
    if (m_pid > 0)
        ::kill(pid_t(m_pid), SIGTERM);
}

PrivateBus::~PrivateBus()
{
    // The peers are listed first, because that needs a live daemon; they are awaited last, since
    // losing the bus is what usually makes them exit.
    const QList<pid_t> peers = m_name.isEmpty() ? QList<pid_t>() : peerProcesses(connection());
    if (!m_name.isEmpty())
        QDBusConnection::disconnectFromBus(m_name);
    for (const QString &name : std::as_const(m_extraConnections))
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon.state() != QProcess::NotRunning) {
        // Asked to end first, and killed only after 3 s.
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(3000))
            m_daemon.kill();
        m_daemon.waitForFinished(1000);
    }
    awaitEnd(peers);
}

// Kills without warning, so clients see the bus vanish; m_address keeps its old value.
void PrivateBus::stop()
{
    m_daemon.kill();
    m_daemon.waitForFinished(3000);
}

// Repeated calls share one connection, as the name stays the same.
QDBusConnection PrivateBus::connection()
{
    return QDBusConnection::connectToBus(m_address, m_name);
}

// The added number makes each call a separate connection, even for equal names; the list lets the
// destructor drop them.
QDBusConnection PrivateBus::newConnection(const QString &name)
{
    QString full = uniqueName(name.toUtf8().constData());
    m_extraConnections.append(full);
    return QDBusConnection::connectToBus(m_address, full);
}

// Blocks on a question the daemon answers itself. Messages arrive in order, so signals it sent
// here before the reply have come in, and processing events lets their handlers run.
void roundTrip(QDBusConnection bus)
{
    bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
    QCoreApplication::processEvents();
}

} // namespace velta::test
