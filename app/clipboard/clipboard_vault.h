#pragma once

#include "platform/secret_store.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace velta {

// Owns the clipboard history's key (32 random bytes kept by the secret store under the
// vault's service and the account "key") and seals with it. Every call reads the key
// afresh, so a key removed by the lock's wipe is replaced at the next seal. Calls wait
// for the secret store: run them off the main thread. Safe from any one thread at a time.
class ClipboardVault {
public:
    // Over the platform's secret store.
    explicit ClipboardVault(QString service);
    ClipboardVault(QString service, SecretStore &secrets);

    QString service() const { return m_service; }
    static QString account() { return QStringLiteral("key"); }

    struct Key {
        enum class Status {
            found,
            // There was none, or what was stored was not a 32-byte key (it opens
            // nothing), and a new one is stored now.
            created,
            // The store did not answer or refused the new key. Nothing was created.
            failed,
        };
        Status status = Status::failed;
        QByteArray bytes;
        QString error;
        // Failed only because the key is in a locked collection.
        bool locked = false;
    };
    // The stored key; a new one is created only when the store says it holds none.
    Key key() const;
    // As key(), but a locked keyring is never asked to unlock: the key is `locked`, at once.
    Key keyUnprompted() const;
    // The store's unlocking, for a caller that found the key locked; none for stores that
    // never lock. Main thread.
    SecretUnlock *unlocking() const { return secrets().unlocking(); }

    struct Sealed {
        bool ok = false;
        QByteArray box; // nonce ‖ ciphertext ‖ tag
        QString error;
    };
    Sealed seal(const QByteArray &plaintext) const;
    static Sealed sealWith(const QByteArray &key, const QByteArray &plaintext);
    // The plaintext, or none when the box does not open with the key.
    static std::optional<QByteArray> openWith(const QByteArray &key, const QByteArray &box);

    struct Opened {
        enum class Status {
            opened,
            // The box cannot be opened with the key there is (a new key was just made,
            // the key changed, or the box is damaged): the history is lost.
            lost,
            failed, // no key could be had; try again later
        };
        Status status = Status::failed;
        QByteArray plaintext;
        QString error;
    };
    Opened open(const QByteArray &box) const;

    // Deletes the key (the lock's wipe); the next seal creates a new one.
    SecretResult removeKey() const;

private:
    SecretStore &secrets() const;
    Key keyFrom(SecretRead read) const;

    QString m_service;
    SecretStore *m_secrets = nullptr;
};

} // namespace velta
