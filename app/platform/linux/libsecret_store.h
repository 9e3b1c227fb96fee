#pragma once

#include "platform/secret_store.h"

namespace velta {

// The Secret Service (gnome-keyring, KWallet, KeePassXC) through libsecret, on the
// session bus. Items go to the default collection with the attributes
// "service" and "account".
class LibsecretStore final : public SecretStore {
public:
    SecretRead read(const QString &service, const QString &account) override;
    std::optional<bool> contains(const QString &service, const QString &account) override;
    SecretResult write(const QString &service, const QString &account, const QByteArray &secret) override;
    SecretResult remove(const QString &service, const QString &account) override;
};

} // namespace velta
