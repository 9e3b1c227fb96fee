#pragma once

#include "platform/session_events.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace velta {

// Screen locking, sleep and session switches as logind (system bus) and the desktop's
// screen saver (session bus) announce them.
class LogindSessionEvents final : public SessionEvents {
    Q_OBJECT
public:
    LogindSessionEvents(QDBusConnection system, QDBusConnection session, QObject *parent = nullptr);

private Q_SLOTS:
    void onPrepareForSleep(const QDBusMessage &message);
    void onScreenSaverActiveChanged(const QDBusMessage &message);
    void onSessionLock();
    void onSessionPropertiesChanged(const QDBusMessage &message);

private:
    void followSession(const QString &path);

    QDBusConnection m_system;
    QDBusConnection m_session;
};

} // namespace velta
