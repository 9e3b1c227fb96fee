#include "private_keyring.h"

#include "wait.h"

#include <QDBusConnectionInterface>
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

} // namespace velta::test
