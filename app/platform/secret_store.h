#pragma once

#include <QByteArray>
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
};

struct SecretResult {
    bool ok = false;
    QString error;
};

// Generic passwords by service and account, kept by the desktop's secret store.
// Calls are synchronous and may wait for the store's daemon; there is never a
// plain-text fallback.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    virtual SecretRead read(const QString &service, const QString &account) = 0;
    // Whether a secret is stored, without reading it, so the keyring is never asked to
    // unlock; none when the store cannot answer.
    virtual std::optional<bool> contains(const QString &service, const QString &account) = 0;
    // Replaces any secret stored under the same service and account.
    virtual SecretResult write(const QString &service, const QString &account, const QByteArray &secret) = 0;
    // Removing a secret that does not exist succeeds.
    virtual SecretResult remove(const QString &service, const QString &account) = 0;
};

} // namespace velta
