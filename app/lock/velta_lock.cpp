#include "velta_lock.h"

#include "platform/defaults.h"
#include "platform/secret_store.h"
#include "platform/session_events.h"

#include <climits>

namespace velta {

namespace {
const QString kEnabled = QStringLiteral("lock.enabled");
const QString kAutoMinutes = QStringLiteral("lock.autoMinutes");
} // namespace

VeltaLock::VeltaLock(Defaults &defaults, SecretStore &secrets, SessionEvents &sessionEvents, IdleSeconds idleSeconds,
                     QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_sessionEvents(sessionEvents)
    , m_idleSeconds(std::move(idleSeconds))
{
    m_enabled = defaults.boolValue(kEnabled).value_or(false);
    std::optional<qint64> minutes = defaults.integer(kAutoMinutes);
    m_autoLockMinutes = minutes && *minutes >= INT_MIN && *minutes <= INT_MAX ? int(*minutes) : 5;
    m_hasFace = secrets.contains(QStringLiteral("com.orvid.velta.face"), QStringLiteral("template")).value_or(false);
}

void VeltaLock::setEnabled(bool enabled)
{
    m_defaults.set(kEnabled, enabled);
    if (enabled)
        lock();
    if (m_enabled != enabled) {
        m_enabled = enabled;
        Q_EMIT enabledChanged();
    }
}

void VeltaLock::start()
{
    if (m_idleCheck)
        return;
    m_idleCheck = std::make_unique<QTimer>();
    m_idleCheck->setInterval(30'000);
    m_idleCheck->setTimerType(Qt::VeryCoarseTimer);
    connect(m_idleCheck.get(), &QTimer::timeout, this, &VeltaLock::checkIdle);
    m_idleCheck->start();
    connect(&m_sessionEvents, &SessionEvents::screenLocked, this, &VeltaLock::lock);
    connect(&m_sessionEvents, &SessionEvents::goingToSleep, this, &VeltaLock::lock);
    connect(&m_sessionEvents, &SessionEvents::sessionSwitchedAway, this, &VeltaLock::lock);
}

void VeltaLock::checkIdle()
{
    if (!m_enabled || m_isLocked || !m_idleSeconds)
        return;
    std::optional<double> idle = m_idleSeconds();
    if (idle && *idle >= m_autoLockMinutes * 60.0)
        lock();
}

void VeltaLock::lock()
{
    if (!m_isLocked) {
        m_isLocked = true;
        Q_EMIT isLockedChanged();
    }
}

} // namespace velta
