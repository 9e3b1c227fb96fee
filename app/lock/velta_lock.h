#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace velta {

class Defaults;
class SecretStore;
class SessionEvents;

// The lock over the private pages (shelf, clipboard history, voice notes). Locked at
// every launch; locks again after idle minutes. Unlocking (face, password) is built
// with the rest of the lock.
class VeltaLock : public QObject {
    Q_OBJECT
public:
    // Seconds since the user's last input, or none when the desktop cannot tell.
    using IdleSeconds = std::function<std::optional<double>()>;

    VeltaLock(Defaults &defaults, SecretStore &secrets, SessionEvents &sessionEvents, IdleSeconds idleSeconds,
              QObject *parent = nullptr);

    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    int autoLockMinutes() const { return m_autoLockMinutes; }
    bool isLocked() const { return m_isLocked; }
    bool hasFace() const { return m_hasFace; }
    bool isStarted() const { return m_idleCheck != nullptr; }

    // Starts the idle check every 30 s and locks when the screen locks, the machine
    // goes to sleep or the session is switched away; a second call does nothing.
    void start();
    // One idle check: locks when enabled, unlocked and idle for the set minutes.
    void checkIdle();
    void lock();

Q_SIGNALS:
    void enabledChanged();
    void isLockedChanged();

private:
    Defaults &m_defaults;
    SessionEvents &m_sessionEvents;
    IdleSeconds m_idleSeconds;
    bool m_enabled = false;
    int m_autoLockMinutes = 5;
    bool m_isLocked = true;
    bool m_hasFace = false;
    std::unique_ptr<QTimer> m_idleCheck;
};

} // namespace velta
