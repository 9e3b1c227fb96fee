#pragma once

#include <mutex>

#include "platform/secret_store.h"

#include <QHash>

namespace velta::test {

// Secrets kept in memory, for tests that need a store but not the keyring.
class MemorySecretStore final : public SecretStore {
public:
    // Callers read and write from worker threads, as with the real keyring.
    SecretRead read(const QString &service, const QString &account) override
    {
        const std::lock_guard guard(lock);
        auto it = items.constFind({service, account});
        if (it == items.cend())
            return {SecretRead::Status::notFound, {}, {}};
        return {SecretRead::Status::found, *it, {}};
    }
    std::optional<bool> contains(const QString &service, const QString &account) override
    {
        const std::lock_guard guard(lock);
        return items.contains({service, account});
    }
    SecretResult write(const QString &service, const QString &account, const QByteArray &secret) override
    {
        const std::lock_guard guard(lock);
        items.insert({service, account}, secret);
        return {true, {}};
    }
    SecretResult remove(const QString &service, const QString &account) override
    {
        const std::lock_guard guard(lock);
        items.remove({service, account});
        return {true, {}};
    }

    std::mutex lock;
    QHash<std::pair<QString, QString>, QByteArray> items;
};

} // namespace velta::test
