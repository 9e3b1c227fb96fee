#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace velta::test {

// A round trip from `bus` to its daemon: what the connection sent before has been read
// by the daemon (a match rule is in place), and what the daemon routed to it before has
// arrived and been dispatched.
void roundTrip(QDBusConnection bus);

// A dbus-daemon of the test's own, with no activatable services: nothing on it starts
// by itself, so a service is present only when the test puts it there. Given a folder of
// .service files, the bus can also start those services on demand (for tests that check
// that nothing is started).
class PrivateBus {
public:
    explicit PrivateBus(const QString &serviceDir = QString());
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    bool isRunning() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }
    // A connection of the test process to this bus.
    QDBusConnection connection();
    // A further connection, for a second party (a fake service next to the client).
    QDBusConnection newConnection(const QString &name);
    // Ends the daemon, as a bus that goes away: every call fails from then on.
    void stop();

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QString m_name;
    QStringList m_extraConnections;
};

// For the life of a test process whose environment names no session bus (a packager's
// clean build): a session bus of its own, as scripts/test gives its tests one, so the code
// that talks to the desktop meets a bus as it would in a session; nothing on it starts by
// itself. Started before the application object, so Qt connects to it; ended at exit.
class ProcessSessionBus {
public:
    ProcessSessionBus();
    ~ProcessSessionBus();
    ProcessSessionBus(const ProcessSessionBus &) = delete;
    ProcessSessionBus &operator=(const ProcessSessionBus &) = delete;

private:
    long m_pid = 0;
};

} // namespace velta::test
