#pragma once

#include <mutex>

#include "platform/secret_store.h"

#include <QHash>
#include <QMutex>

namespace velta::test {

// Secrets kept in memory, for tests that need a store but not the keyring.
class MemorySecretStore final : public SecretStore {
public:
    // Callers read and write from worker threads, as with the real keyring.
    // Callers may read from a worker (the lock's launch check) while a test writes.
    SecretRead read(const QString &service, const QString &account) override
    {
        QMutexLocker locker(&mutex);
        const std::lock_guard guard(lock);
        auto it = items.constFind({service, account});
        if (it == items.cend())
            return {SecretRead::Status::notFound, {}, {}};
        return {SecretRead::Status::found, *it, {}};
    }
    std::optional<bool> contains(const QString &service, const QString &account) override
    {
        QMutexLocker locker(&mutex);
        const std::lock_guard guard(lock);
        return items.contains({service, account});
    }
    SecretResult write(const QString &service, const QString &account, const QByteArray &secret) override
    {
        QMutexLocker locker(&mutex);
        const std::lock_guard guard(lock);
        items.insert({service, account}, secret);
        return {true, {}};
    }
    SecretResult remove(const QString &service, const QString &account) override
    {
        QMutexLocker locker(&mutex);
        const std::lock_guard guard(lock);
        items.remove({service, account});
        return {true, {}};
    }

    std::mutex lock;
    QHash<std::pair<QString, QString>, QByteArray> items;
    QMutex mutex;
};

} // namespace velta::test
