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

} // namespace velta::test
