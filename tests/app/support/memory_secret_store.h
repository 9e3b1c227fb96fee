#pragma once

#include "platform/secret_store.h"

#include <QHash>

namespace velta::test {

// Secrets kept in memory, for tests that need a store but not the keyring.
class MemorySecretStore final : public SecretStore {
public:
    SecretRead read(const QString &service, const QString &account) override
    {
        auto it = items.constFind({service, account});
        if (it == items.cend())
            return {SecretRead::Status::notFound, {}, {}};
        return {SecretRead::Status::found, *it, {}};
    }
    std::optional<bool> contains(const QString &service, const QString &account) override
    {
        return items.contains({service, account});
    }
    SecretResult write(const QString &service, const QString &account, const QByteArray &secret) override
    {
        items.insert({service, account}, secret);
        return {true, {}};
    }
    SecretResult remove(const QString &service, const QString &account) override
    {
        items.remove({service, account});
        return {true, {}};
    }

    QHash<std::pair<QString, QString>, QByteArray> items;
};

} // namespace velta::test
