#pragma once

#include "platform/secret_store.h"

namespace velta {

// The secret store of earlier versions of Velta, kept for the tests only: the Secret
// Service through libsecret, on the session bus. Items go to the default collection with
// the attributes "service" and "account" under the schema "com.orvid.velta.GenericPassword".
class LibsecretStore final : public SecretStore {
public:
    SecretRead read(const QString &service, const QString &account) override;
    std::optional<bool> contains(const QString &service, const QString &account) override;
    SecretResult write(const QString &service, const QString &account, const QByteArray &secret) override;
    SecretResult remove(const QString &service, const QString &account) override;
};

} // namespace velta
