#pragma once

#include "lock/owner_authenticator.h"

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace velta {

class ClipboardStore;
class Defaults;
class SecretStore;
class SessionEvents;
class ShelfStore;

// The lock over the private pages (shelf, clipboard history, voice notes). Locked at
// every launch; locks again after idle minutes, when the screen locks, the machine
// sleeps or the session is switched away. Unlocked by the owner's password or
// fingerprint (unlockWithSystem) or by a face verification (setIsLocked(false)).
class VeltaLock : public QObject {
    Q_OBJECT
public:
    // Seconds since the user's last input, or none when the desktop cannot tell.
    using IdleSeconds = std::function<std::optional<double>()>;

    VeltaLock(Defaults &defaults, SecretStore &secrets, SessionEvents &sessionEvents, IdleSeconds idleSeconds,
              QObject *parent = nullptr);
    ~VeltaLock() override;

    bool enabled() const { return m_enabled; }
    // Writes "lock.enabled" on every call; switching on locks at once.
    void setEnabled(bool enabled);
    // The range a stored "lock.autoMinutes" must fall in; outside it reads as 5.
    static constexpr int minAutoLockMinutes = 1;
    static constexpr int maxAutoLockMinutes = 24 * 60;
    int autoLockMinutes() const { return m_autoLockMinutes; }
    // Writes "lock.autoMinutes" on every call.
    void setAutoLockMinutes(int minutes);
    bool isLocked() const { return m_isLocked; }
    void setIsLocked(bool locked);
    bool hasFace() const { return m_hasFace; }
    void setHasFace(bool hasFace);
    // The text under the unlock buttons; empty when there is none.
    QString lastError() const { return m_lastError; }
    void setLastError(const QString &error);
    bool isStarted() const { return m_idleCheck != nullptr; }
    SecretStore &secrets() const { return m_secrets; }

    // Starts the idle check every 30 s and locks when the screen locks, the machine
    // goes to sleep or the session is switched away; a second call does nothing.
    void start();
    // One idle check: locks when enabled, unlocked and idle for the set minutes.
    void checkIdle();
    void lock() { setIsLocked(true); }

    // Asks the owner for their password or fingerprint (a dialog of Velta's); `done`
    // comes once, on the main thread, true only after a successful check. Changes no
    // state of the lock. The settings call it before anything that weakens the lock
    // while it is on and locked: switching it off, enrolling or forgetting a face.
    void authenticateOwner(const QString &reason, std::function<void(bool ok)> done);
    // authenticateOwner for the locked view: unlocks on success; a failure shows
    // "No se pudo verificar tu identidad." in lastError, a cancel clears lastError.
    void unlockWithSystem();
    // Tests hand in their own; by default the system's dialog is used.
    void setOwnerAuthenticator(std::unique_ptr<OwnerAuthenticator> authenticator);

    // Empties the clipboard history and deletes its key, empties the shelf, forgets the
    // face and locks. The voice notes stay. The deletions finish later, off the main
    // thread; a step that fails is then named in lastError.
    void wipeAll(ClipboardStore *clipboard, ShelfStore *shelf);
    // Deletes the stored face off the main thread, then reads hasFace back from the store.
    void forgetFace();

Q_SIGNALS:
    void enabledChanged();
    void autoLockMinutesChanged();
    void isLockedChanged();
    void hasFaceChanged();
    void lastErrorChanged();

private:
    void ask(const QString &reason, std::function<void(OwnerAuthResult)> done);
    // `done` gets whether the face is still stored, unless the lock is gone.
    void forgetFace(std::function<void(bool stillStored)> done);

    Defaults &m_defaults;
    SecretStore &m_secrets;
    SessionEvents &m_sessionEvents;
    IdleSeconds m_idleSeconds;
    bool m_enabled = false;
    int m_autoLockMinutes = 5;
    bool m_isLocked = true;
    bool m_hasFace = false;
    QString m_lastError;
    // Bumped by every change of hasFace, so a late launch-time read cannot undo it.
    quint64 m_faceGeneration = 0;
    std::unique_ptr<QTimer> m_idleCheck;
    QThreadPool m_keyring;
    std::unique_ptr<OwnerAuthenticator> m_authenticator;
};

} // namespace velta
