/*
 * Runs a python3-dbusmock template as a child process on a private bus and drives it over a second
 * connection to the same bus. The constructor blocks until the service name is registered, the
 * child dies or time runs out, and leaves the reason for a failure in m_error. Tests check that
 * first, then use call() and setProperty(), which both block for the answer.
 */
#include "dbus_mock.h"

#include "wait.h"

#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QFile>

namespace velta::test {

DBusMock::DBusMock(PrivateBus &bus, const QString &templateName, const QString &serviceName, const QString &parametersJson)
    : m_connection(bus.newConnection(QStringLiteral("dbusmock-driver")))
    , m_service(serviceName)
{
    // Debian's Python modules live with Debian's interpreter.
    const QString python = QStringLiteral("/usr/bin/python3");
    if (!QFile::exists(python) || !bus.isRunning()) {
        m_error = QStringLiteral("no /usr/bin/python3 or no private bus");
        return;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The --session option makes dbusmock join the bus named here, so the fake lands on the
    // private bus and not on the user's.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"),
                          QStringLiteral("--template"), templateName};
    if (!parametersJson.isEmpty())
        arguments << QStringLiteral("--parameters") << parametersJson;
    m_process.start(python, arguments);
    if (!m_process.waitForStarted(5000)) {
        m_error = QStringLiteral("python3 did not start");
        return;
    }
    // The wait also ends when the child exits, so a crash at startup is noticed at once and not
    // after ten seconds.
    const bool up = waitUntil(
        [&] {
            return m_process.state() != QProcess::Running
                || m_connection.interface()->isServiceRegistered(m_service).value();
        },
        10000);
    if (!up || m_process.state() != QProcess::Running)
        m_error = QString::fromUtf8(m_process.readAll()).trimmed().right(400);
    // Reached with an empty error when the wait timed out and the child had printed nothing.
    if (m_error.isEmpty() && !up)
        m_error = QStringLiteral("%1 did not appear on the bus").arg(m_service);
}

DBusMock::~DBusMock()
{
    stop();
}

void DBusMock::stop()
{
    // Makes a second stop harmless, as when the destructor follows an explicit call.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(1000);
    }
}

QDBusMessage DBusMock::call(const QString &path, const QString &interface, const QString &method, const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(m_service, path, interface, method);
    message.setArguments(arguments);
    QDBusMessage reply = m_connection.call(message, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ErrorMessage)
        ADD_FAILURE() << "the fake " << qPrintable(m_service) << " refused " << qPrintable(method) << ": "
                      << qPrintable(reply.errorMessage());
    return reply;
}

void DBusMock::setProperty(const QString &path, const QString &interface, const QString &name, const QVariant &value)
{
    // Set takes its value as a D-Bus variant, hence the QDBusVariant wrapper; a bare value would
    // give the call another signature.
    call(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
         {interface, name, QVariant::fromValue(QDBusVariant(value))});
}

} // namespace velta::test
