/*
 * Turns D-Bus signals into three session events: going to sleep, screen locked and session
 * switched away. The constructor subscribes at once to logind's sleep signal and to the two screen
 * savers, then asks logind which session this process belongs to. Only when that reply arrives can
 * followSession() subscribe to the session's own signals.
 */
#include "platform/linux/dbus/logind_session_events.h"

#include "platform/dbus_value.h"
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
// Entries of a property map looked at, at most: logind sends a handful.
constexpr qsizetype maxSessionProperties = 256;
} // namespace

LogindSessionEvents::LogindSessionEvents(QDBusConnection system, QDBusConnection session, QObject *parent)
    : SessionEvents(parent)
    , m_system(std::move(system))
    , m_session(std::move(session))
{
    bool ok = m_system.connect(kLogin, kLoginPath, kManager, QStringLiteral("PrepareForSleep"), this,
                               SLOT(onPrepareForSleep(QDBusMessage)));
    // Desktops announce their lock screen under either name.
    ok &= m_session.connect(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                            QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"), this,
                            SLOT(onScreenSaverActiveChanged(QDBusMessage)));
    ok &= m_session.connect(QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("/org/gnome/ScreenSaver"),
                            QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("ActiveChanged"), this,
                            SLOT(onScreenSaverActiveChanged(QDBusMessage)));
    // A refused subscription does not stop the next, since &= still evaluates its right side; one
    // warning covers all three.
    if (!ok)
        qCWarning(lcApp) << "cannot follow the session's lock and sleep signals";

    // Lock and Active belong to the session's own object, whose path logind looks up from the
    // process ID.
    QDBusMessage call = QDBusMessage::createMethodCall(kLogin, kLoginPath, kManager, QStringLiteral("GetSessionByPID"));
    call << quint32(QCoreApplication::applicationPid());
    call.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        const std::optional<QString> path = DBusValue::first(w->reply(), u"o", "logind's session").objectPath();
        // Without a path, as when the process is in no session, the sleep and screen saver signals
        // still work.
        if (path)
            followSession(*path);
        w->deleteLater();
    });
}

void LogindSessionEvents::followSession(const QString &path)
{
    m_system.connect(kLogin, path, kSession, QStringLiteral("Lock"), this, SLOT(onSessionLock()));
    m_system.connect(kLogin, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                     this, SLOT(onSessionPropertiesChanged(QDBusMessage)));
}

void LogindSessionEvents::onPrepareForSleep(const QDBusMessage &message)
{
    // logind sends true before sleep and false after waking. Only true counts, and an argument
    // that cannot be read gives an empty optional, which does not equal true.
    if (DBusValue::first(message, u"b", "logind's PrepareForSleep").boolean() == true)
        Q_EMIT goingToSleep();
}

void LogindSessionEvents::onScreenSaverActiveChanged(const QDBusMessage &message)
{
    if (DBusValue::first(message, u"b", "a screen saver's ActiveChanged").boolean() == true)
        Q_EMIT screenLocked();
}

void LogindSessionEvents::onSessionLock()
{
    // One lock may be announced here and again through ActiveChanged, so receivers have to accept
    // screenLocked() twice in a row.
    Q_EMIT screenLocked();
}

void LogindSessionEvents::onSessionPropertiesChanged(const QDBusMessage &message)
{
    // The arguments are the interface's name, its changed properties with their values, and the
    // names of properties invalidated without a value.
    const auto args = DBusValue::arguments(message, u"sa{sv}as", "logind's PropertiesChanged");
    // The same path reports changes for other interfaces too, so the name is checked first.
    if (!args || args->at(0).text() != kSession)
        return;
    const auto changed = args->at(1).properties(maxSessionProperties, {QStringLiteral("Active")});
    // Compared with false rather than negated, because an empty optional would also pass a
    // negation and a missing value would look like a switch. Active turning true, when the user
    // comes back, emits nothing.
    if (changed && changed->value(QStringLiteral("Active")).boolean() == false)
        Q_EMIT sessionSwitchedAway();
}

} // namespace velta
