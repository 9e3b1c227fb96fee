/*
 * Keeps the locked state of the private pages and the steps that change it: idle time, session
 * events, the owner check and the full wipe. Changes go through setters that signal only when a
 * value differs. Keyring work runs in order on a one-thread pool and answers on the main thread,
 * where a generation number tells whether the answer about the face is still current. Callbacks
 * hold the lock by QPointer, so an answer that comes after its end is dropped.
 */
#include "lock/velta_lock.h"

#include "clipboard/clipboard_store.h"
#include "lock/face_template.h"
#include "lock/owner_auth_dialog.h"
#include "platform/defaults.h"
#include "platform/platform.h"
#include "platform/secret_store.h"
#include "platform/session_events.h"
#include "shelf/shelf_store.h"

#include <QCoreApplication>
#include <QPointer>


namespace velta {

namespace {
// The keys under which the settings are stored: with another name a saved choice would read as
// unset.
const QString kEnabled = QStringLiteral("lock.enabled");
const QString kAutoMinutes = QStringLiteral("lock.autoMinutes");
const QString kUnlockReason = QStringLiteral("desbloquear tus datos de Velta");
const QString kUnlockFailed = QStringLiteral("No se pudo verificar tu identidad.");
} // namespace

VeltaLock::VeltaLock(Defaults &defaults, SecretStore &secrets, SessionEvents &sessionEvents, IdleSeconds idleSeconds,
                     QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_secrets(secrets)
    , m_sessionEvents(sessionEvents)
    , m_idleSeconds(std::move(idleSeconds))
{
    m_enabled = defaults.boolValue(kEnabled).value_or(false);
    // The range is checked on the 64-bit value, before it is narrowed to int, so a huge number
    // cannot wrap into the range. 1440 is kept; 0 and 1441 both give 5.
    std::optional<qint64> minutes = defaults.integer(kAutoMinutes);
    // Like every other preference, a stored value out of its range reads as the default:
    // 0 or less would lock at every idle check.
    m_autoLockMinutes = minutes && *minutes >= minAutoLockMinutes && *minutes <= maxAutoLockMinutes ? int(*minutes) : 5;

    // Reading the keyring may wait for its daemon: never on the main thread. The lock's
    // keyring jobs run one after another on a thread of its own, in the order asked.
    m_keyring.setMaxThreadCount(1);
    QPointer<VeltaLock> self(this);
    // If an enrolment calls setHasFace(true) while the keyring is still being read, the generation
    // goes from 0 to 1, and the read, which carries 0, is ignored.
    const quint64 generation = m_faceGeneration;
    SecretStore *store = &m_secrets;
    m_keyring.start([self, generation, store] {
        const bool found = FaceTemplate::load(*store).has_value();
        QMetaObject::invokeMethod(
            qApp,
            [self, generation, found] {
                if (self && self->m_faceGeneration == generation)
                    self->setHasFace(found);
            },
            Qt::QueuedConnection);
    });
}

// Waiting also runs the jobs still queued, so a deletion asked for just before the end reaches the
// store. Their answers then find self empty and do nothing.
VeltaLock::~VeltaLock()
{
    // The jobs use the store, which may go with the lock's owner.
    m_keyring.waitForDone();
}

void VeltaLock::setEnabled(bool enabled)
{
    m_defaults.set(kEnabled, enabled);
    // Switching on locks before enabledChanged is sent; switching off leaves the locked state as
    // it is.
    if (enabled)
        setIsLocked(true);
    if (m_enabled != enabled) {
        m_enabled = enabled;
        Q_EMIT enabledChanged();
    }
}

void VeltaLock::setAutoLockMinutes(int minutes)
{
    m_defaults.set(kAutoMinutes, qint64(minutes));
    if (m_autoLockMinutes != minutes) {
        m_autoLockMinutes = minutes;
        Q_EMIT autoLockMinutesChanged();
    }
}

void VeltaLock::setIsLocked(bool locked)
{
    if (m_isLocked != locked) {
        m_isLocked = locked;
        Q_EMIT isLockedChanged();
    }
}

void VeltaLock::setHasFace(bool hasFace)
{
    // Counts even when the value stays the same: a call that confirms it must also win over an
    // older read.
    ++m_faceGeneration;
    if (m_hasFace != hasFace) {
        m_hasFace = hasFace;
        Q_EMIT hasFaceChanged();
    }
}

void VeltaLock::setLastError(const QString &error)
{
    if (m_lastError != error) {
        m_lastError = error;
        Q_EMIT lastErrorChanged();
    }
}

void VeltaLock::start()
{
    // The timer doubles as the started mark. Without this check a second call would connect the
    // session signals twice.
    if (m_idleCheck)
        return;
    m_idleCheck = std::make_unique<QTimer>();
    m_idleCheck->setInterval(30'000);
    m_idleCheck->setTimerType(Qt::VeryCoarseTimer);
    connect(m_idleCheck.get(), &QTimer::timeout, this, &VeltaLock::checkIdle);
    m_idleCheck->start();
    // These three go straight to lock(), which does not look at m_enabled, unlike checkIdle().
    connect(&m_sessionEvents, &SessionEvents::screenLocked, this, &VeltaLock::lock);
    connect(&m_sessionEvents, &SessionEvents::goingToSleep, this, &VeltaLock::lock);
    connect(&m_sessionEvents, &SessionEvents::sessionSwitchedAway, this, &VeltaLock::lock);
}

void VeltaLock::checkIdle()
{
    if (!m_enabled || m_isLocked || !m_idleSeconds)
        return;
    std::optional<double> idle = m_idleSeconds();
    // 5 minutes make 300 seconds; with a check every 30 seconds the lock falls at roughly 300 to
    // 330 seconds of idle time. When the idle time is unknown, nothing is locked here.
    if (idle && *idle >= double(qint64(m_autoLockMinutes) * 60))
        setIsLocked(true);
}

void VeltaLock::setOwnerAuthenticator(std::unique_ptr<OwnerAuthenticator> authenticator)
{
    m_authenticator = std::move(authenticator);
}

void VeltaLock::ask(const QString &reason, std::function<void(OwnerAuthResult)> done)
{
    // Made at the first request unless one was handed in, then kept, so that wrong passwords keep
    // counting from one dialog to the next.
    if (!m_authenticator)
        m_authenticator = DialogOwnerAuthenticator::standard();
    QPointer<VeltaLock> self(this);
    m_authenticator->authenticate(reason, [self, done = std::move(done)](OwnerAuthResult result) {
        // When the lock is gone, `done` is not called at all. That is what lets unlockWithSystem()
        // capture a bare `this`.
        if (self)
            done(result);
    });
}

void VeltaLock::authenticateOwner(const QString &reason, std::function<void(bool ok)> done)
{
    ask(reason, [done = std::move(done)](OwnerAuthResult result) {
        // ask() calls its callback unchecked, so an empty `done` is caught here. A cancel and a
        // failure both come out as false.
        if (done)
            done(result == OwnerAuthResult::success);
    });
}

void VeltaLock::unlockWithSystem()
{
    ask(kUnlockReason, [this](OwnerAuthResult result) {
        switch (result) {
        case OwnerAuthResult::success:
            setLastError({});
            setIsLocked(false);
            break;
        case OwnerAuthResult::cancelled:
            setLastError({});
            break;
        case OwnerAuthResult::failed:
            setLastError(kUnlockFailed);
            break;
        }
    });
}

void VeltaLock::wipeAll(ClipboardStore *clipboard, ShelfStore *shelf)
{
    // Both deletions wait for the secret store off the main thread; the failed steps are
    // named once both have answered. The pages lock at once.
    struct Wipe {
        // Starts at 1 for the face, which is always deleted; a clipboard adds one more. With both,
        // the answers take it from 2 to 1 to 0, and the last one writes the error text.
        int pending = 1;
        bool keyFailed = false;
        bool faceFailed = false;
    };
    auto wipe = std::make_shared<Wipe>();
    QPointer<VeltaLock> self(this);
    auto answered = [self, wipe] {
        if (--wipe->pending > 0 || !self)
            return;
        QStringList failed;
        if (wipe->keyFailed)
            failed << QStringLiteral("la clave del historial del portapapeles");
        if (wipe->faceFailed)
            failed << QStringLiteral("tu cara guardada");
        // A wipe without failures also clears an older error. With both failed, the two names are
        // joined by " ni " in one sentence.
        self->setLastError(failed.isEmpty() ? QString()
                                            : QStringLiteral("No se pudo borrar %1.").arg(failed.join(QStringLiteral(" ni "))));
    };
    if (clipboard) {
        // Counted before removeKey() is called, so even an answer given at once cannot bring the
        // count to zero while the face is pending.
        ++wipe->pending;
        clipboard->clear();
        clipboard->removeKey([wipe, answered](const SecretResult &result) {
            wipe->keyFailed = !result.ok;
            answered();
        });
    }
    if (shelf)
        shelf->clear();
    forgetFace([wipe, answered](bool stillStored) {
        wipe->faceFailed = stillStored;
        answered();
    });
    setIsLocked(true);
}

void VeltaLock::forgetFace()
{
    forgetFace({});
}

void VeltaLock::forgetFace(std::function<void(bool stillStored)> done)
{
    // Counts as a change of hasFace now, so an older read that answers later is dropped;
    // a change after this one (an enrolment) wins over this answer.
    const quint64 generation = ++m_faceGeneration;
    QPointer<VeltaLock> self(this);
    SecretStore *store = &m_secrets;
    m_keyring.start([self, generation, store, done = std::move(done)] {
        FaceTemplate::remove(*store);
        // Whether the face is gone is judged by asking the store after the removal, not by the
        // removal itself.
        const std::optional<bool> stored = store->contains(QStringLiteral("com.orvid.velta.face"), QStringLiteral("template"));
        QMetaObject::invokeMethod(
            qApp,
            [self, generation, stored, done] {
                if (!self)
                    return;
                // A store that cannot answer may still hold the face: keep offering it.
                const bool stillStored = stored.value_or(self->m_hasFace);
                // If this call made the generation 3 and an enrolment has since made it 4, hasFace
                // keeps the newer value.
                if (self->m_faceGeneration == generation)
                    self->setHasFace(stillStored);
                // Called even when the generation has moved on, or wipeAll() would wait for this
                // step for ever.
                if (done)
                    done(stillStored);
            },
            Qt::QueuedConnection);
    });
}

} // namespace velta
