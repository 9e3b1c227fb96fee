#include "platform/linux/dbus/logind_session_events.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace velta {

namespace {
const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
} // namespace

LogindSessionEvents::LogindSessionEvents(QDBusConnection system, QDBusConnection session, QObject *parent)
    : SessionEvents(parent)
    , m_system(std::move(system))
    , m_session(std::move(session))
{
    bool ok = m_system.connect(kLogin, kLoginPath, kManager, QStringLiteral("PrepareForSleep"), this,
                               SLOT(onPrepareForSleep(bool)));
    // Desktops announce their lock screen under either name.
    ok &= m_session.connect(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                            QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"), this,
                            SLOT(onScreenSaverActiveChanged(bool)));
    ok &= m_session.connect(QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("/org/gnome/ScreenSaver"),
                            QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("ActiveChanged"), this,
                            SLOT(onScreenSaverActiveChanged(bool)));
    if (!ok)
        qCWarning(lcApp) << "cannot follow the session's lock and sleep signals";

    QDBusMessage call = QDBusMessage::createMethodCall(kLogin, kLoginPath, kManager, QStringLiteral("GetSessionByPID"));
    call << quint32(QCoreApplication::applicationPid());
    call.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (!reply.isError())
            followSession(reply.value().path());
        w->deleteLater();
    });
}

void LogindSessionEvents::followSession(const QString &path)
{
    qDBusRegisterMetaType<QVariantMap>();
    m_system.connect(kLogin, path, kSession, QStringLiteral("Lock"), this, SLOT(onSessionLock()));
    m_system.connect(kLogin, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                     this, SLOT(onSessionPropertiesChanged(QString, QVariantMap, QStringList)));
}

void LogindSessionEvents::onPrepareForSleep(bool start)
{
    if (start)
        Q_EMIT goingToSleep();
}

void LogindSessionEvents::onScreenSaverActiveChanged(bool active)
{
    if (active)
        Q_EMIT screenLocked();
}

void LogindSessionEvents::onSessionLock()
{
    Q_EMIT screenLocked();
}

void LogindSessionEvents::onSessionPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                                     const QStringList &)
{
    if (interface == kSession && changed.contains(QStringLiteral("Active"))
        && !changed.value(QStringLiteral("Active")).toBool())
        Q_EMIT sessionSwitchedAway();
}

} // namespace velta
