#include "platform/linux/dbus/dbus_single_instance.h"

#include "platform/log.h"

#include <QCryptographicHash>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>

#include <cerrno>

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

DBusSingleInstance::DBusSingleInstance(const QDBusConnection &bus, const QString &lockFolder,
                                       const QString &fallbackFolder, QObject *parent)
    : SingleInstance(parent)
    , m_bus(bus)
    , m_lockFolder(lockFolder)
    , m_fallbackFolder(fallbackFolder)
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
    // The bus name first, whatever the lock does: a configuration folder that turned
    // read-only under a running copy (a home remounted after a disk error) refuses the
    // lock file, and the lock kept elsewhere in its place is free, yet that copy runs.
    if (m_bus.isConnected() && m_bus.interface() && m_bus.interface()->isServiceRegistered(serviceName))
        return handOver(request);
    // No copy on this bus: the lock keeps out one in another session over the same home.
    if (takeLock() == Lock::held)
        return handOver(request);
    claimName();
    return Claim::owned;
}

SingleInstance::Claim DBusSingleInstance::handOver(const QString &request)
{
    m_busTried = m_bus.isConnected() && m_bus.interface();
    if (!m_busTried)
        return Claim::running;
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

void DBusSingleInstance::claimName()
{
    if (!m_bus.isConnected() || !m_bus.interface())
        return;
    // The object first, so the name never stands without someone to answer on it.
    if (!m_bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots)) {
        qCWarning(lcApp) << "could not export the instance object";
        return;
    }
    QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = m_bus.interface()->registerService(
        serviceName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        m_registered = true;
        return;
    }
    m_bus.unregisterObject(objectPath);
    // A copy over another home on this same bus: this one runs all the same, without
    // taking requests from later starts.
    qCWarning(lcApp) << "the instance name belongs to a copy over another home:"
                     << (reply.isValid() ? QStringLiteral("taken") : reply.error().message());
}

DBusSingleInstance::Lock DBusSingleInstance::takeLock()
{
    const Lock home = takeLockIn(m_lockFolder, QStringLiteral("velta.lock"));
    if (home != Lock::unavailable || m_fallbackFolder.isEmpty())
        return home;
    // Named after the configuration folder, so it still stands for this home.
    const QByteArray key =
        QCryptographicHash::hash(QFile::encodeName(QDir(m_lockFolder).absolutePath()), QCryptographicHash::Sha256);
    return takeLockIn(m_fallbackFolder, QStringLiteral("velta-%1.lock").arg(QString::fromLatin1(key.toHex().left(16))));
}

DBusSingleInstance::Lock DBusSingleInstance::takeLockIn(const QString &folder, const QString &name)
{
    if (folder.isEmpty())
        return Lock::unavailable;
    QDir().mkpath(folder);
    const QByteArray path = QFile::encodeName(QDir(folder).filePath(name));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        qCWarning(lcApp) << "no lock file at" << path;
        return Lock::unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return held ? Lock::held : Lock::unavailable;
    }
    m_lockFd = fd;
    return Lock::taken;
}

QString DBusSingleInstance::refusal() const
{
    const QString where = QDir::toNativeSeparators(m_lockFolder);
    return m_busTried ? QStringLiteral("Velta ya está en marcha con los ajustes de %1 (en esta sesión o en otra) "
                                       "y no respondió a la petición; no se abre una segunda copia.")
                            .arg(where)
                      : QStringLiteral("Velta ya está en marcha con los ajustes de %1; sin un bus de sesión no se "
                                       "le puede pasar la petición, y no se abre una segunda copia.")
                            .arg(where);
}

void DBusSingleInstance::Request(const QString &request)
{
    Q_EMIT requested(request);
}

} // namespace velta
