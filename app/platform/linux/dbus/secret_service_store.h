#pragma once

#include "platform/secret_store.h"

#include <QPointer>
#include <QString>

namespace velta {

// The desktop's Secret Service (gnome-keyring, KWallet, KeePassXC) over QtDBus. Secrets
// cross the bus only inside a "dh-ietf1024-sha256-aes128-cbc-pkcs7" session, one per call.
// Items go to the collection with the alias "default" (made, as a keyring made them, when
// there is none) with the attributes "service", "account" and "xdg:schema", the label
// "service/account" and the content type "application/octet-stream": what libsecret
// stored under the schema "com.orvid.velta.GenericPassword", so keys stored by earlier
// versions are found and replaced.
//
// Every call blocks its own thread until the keyring answers, an unlock prompt included
// (the user may take a while): call it from a worker, never from the main thread. A prompt
// is waited for in a local event loop of that thread. Callers that must not wait on a
// prompt read with readUnprompted() and ask unlocking() instead, which prompts without
// blocking anyone and listens for collections unlocked by other programs.
class SecretServiceStore final : public SecretStore {
public:
    // The session bus; or the named connection (QDBusConnection::connectToBus), for tests.
    SecretServiceStore() = default;
    explicit SecretServiceStore(QString connectionName);
    ~SecretServiceStore() override;

    SecretRead read(const QString &service, const QString &account) override;
    SecretRead readUnprompted(const QString &service, const QString &account) override;
    SecretUnlock *unlocking() override;
    std::optional<bool> contains(const QString &service, const QString &account) override;
    SecretResult write(const QString &service, const QString &account, const QByteArray &secret) override;
    SecretResult remove(const QString &service, const QString &account) override;

private:
    SecretRead read(const QString &service, const QString &account, bool mayPrompt);

    QString m_connectionName;
    // A child of the application where there is one, so it goes with it.
    QPointer<SecretUnlock> m_unlocking;
};

} // namespace velta
