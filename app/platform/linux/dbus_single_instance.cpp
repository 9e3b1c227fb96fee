#include "platform/linux/dbus_single_instance.h"

#include "platform/log.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velta {

const QString DBusSingleInstance::serviceName = QStringLiteral("org.velta.Velta");
const QString DBusSingleInstance::objectPath = QStringLiteral("/org/velta/Velta");

namespace {
// A running copy answers at once; one that hangs must not hold the new start for long.
constexpr int requestTimeoutMs = 5000;
} // namespace

DBusSingleInstance::DBusSingleInstance(const QDBusConnection &bus, const QString &lockFolder, QObject *parent)
    : SingleInstance(parent)
    , m_bus(bus)
    , m_lockFolder(lockFolder)
{
}

DBusSingleInstance::~DBusSingleInstance()
{
    if (m_registered) {
        m_bus.unregisterService(serviceName);
        m_bus.unregisterObject(objectPath);
    }
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

SingleInstance::Claim DBusSingleInstance::claim(const QString &request)
{
    if (!m_bus.isConnected() || !m_bus.interface())
        return claimByLockFile();

    // The object first, so the name never stands without someone to answer on it.
    if (!m_bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots)) {
        qCWarning(lcApp) << "could not export the instance object";
        return claimByLockFile();
    }
    QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = m_bus.interface()->registerService(
        serviceName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        m_registered = true;
        return Claim::owned;
    }
    m_bus.unregisterObject(objectPath);
    if (!reply.isValid()) {
        qCWarning(lcApp) << "the bus refused the instance name:" << reply.error().message();
        return claimByLockFile();
    }

    QDBusMessage call = QDBusMessage::createMethodCall(serviceName, objectPath, serviceName, QStringLiteral("Request"));
    call << request;
    // Events keep flowing while it waits, so a copy in this same process can answer.
    QDBusMessage answer = m_bus.call(call, QDBus::BlockWithGui, requestTimeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage) {
        qCWarning(lcApp) << "the running copy did not answer:" << answer.errorMessage();
        return Claim::running;
    }
    return Claim::handedOver;
}

SingleInstance::Claim DBusSingleInstance::claimByLockFile()
{
    QDir().mkpath(m_lockFolder);
    const QByteArray path = QFile::encodeName(QDir(m_lockFolder).filePath(QStringLiteral("velta.lock")));
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Nowhere to keep the lock: better two copies than none.
        qCWarning(lcApp) << "no lock file at" << path;
        return Claim::owned;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return Claim::running;
    }
    m_lockFd = fd;
    return Claim::owned;
}

void DBusSingleInstance::Request(const QString &request)
{
    Q_EMIT requested(request);
}

} // namespace velta
