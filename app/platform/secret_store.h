#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

namespace velta {

struct SecretRead {
    enum class Status {
        found,
        notFound,
        // The store could not answer (no secret service, locked, bus error). Callers must
        // not take this for "not found": creating a new key now would orphan the old data.
        unavailable,
    };
    Status status = Status::unavailable;
    QByteArray secret;
    QString error;
    // Unavailable only because the item is in a locked collection: unlocking it (see
    // SecretStore::unlocking) may make it readable.
    bool locked = false;
};

struct SecretResult {
    bool ok = false;
    QString error;
    // Failed only because the collection is locked.
    bool locked = false;
};

// Unlocking the store without waiting for it, for callers that must not be held by a
// prompt nobody answers. However many ask, one prompt is open at a time; `changed` tells
// everyone that a locked secret may be readable now (the prompt was answered, or another
// program unlocked a collection), so they read again. Main thread only.
class SecretUnlock : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Asks the store to unlock what holds the secret, prompting unless a prompt is open
    // already; returns at once.
    virtual void request(const QString &service, const QString &account) = 0;
    virtual bool prompting() const = 0;

Q_SIGNALS:
    void changed();
    // The prompt was dismissed; nothing was unlocked by it.
    void dismissed();
};

// Generic passwords by service and account, kept by the desktop's secret store.
// Calls are synchronous and may wait for the store's daemon; there is never a
// plain-text fallback.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    virtual SecretRead read(const QString &service, const QString &account) = 0;
    // As read(), but a locked item is never unlocked here: it is "unavailable" with
    // `locked` set, at once. Stores that never lock read as usual.
    virtual SecretRead readUnprompted(const QString &service, const QString &account) { return read(service, account); }
    // The store's own unlocking, made on the first call (from the main thread); none for
    // stores that never lock.
    virtual SecretUnlock *unlocking() { return nullptr; }
    // Whether a secret is stored, without reading it, so the keyring is never asked to
    // unlock; none when the store cannot answer.
    virtual std::optional<bool> contains(const QString &service, const QString &account) = 0;
    // Replaces any secret stored under the same service and account.
    virtual SecretResult write(const QString &service, const QString &account, const QByteArray &secret) = 0;
    // Removing a secret that does not exist succeeds.
    virtual SecretResult remove(const QString &service, const QString &account) = 0;
};

} // namespace velta
