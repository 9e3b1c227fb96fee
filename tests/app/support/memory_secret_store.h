#pragma once

#include "platform/secret_store.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QThread>

#include <atomic>

namespace velta::test {

// Secrets kept in memory, for tests that need a store but not the keyring.
class MemorySecretStore final : public SecretStore {
public:
    // Callers read and write from worker threads, as with the real keyring.
    SecretRead read(const QString &service, const QString &account) override
    {
        noteThread();
        QMutexLocker locker(&mutex);
        auto it = items.constFind({service, account});
        if (it == items.cend())
            return {SecretRead::Status::notFound, {}, {}};
        return {SecretRead::Status::found, *it, {}};
    }
    std::optional<bool> contains(const QString &service, const QString &account) override
    {
        noteThread();
        QMutexLocker locker(&mutex);
        return items.contains({service, account});
    }
    SecretResult write(const QString &service, const QString &account, const QByteArray &secret) override
    {
        noteThread();
        QMutexLocker locker(&mutex);
        items.insert({service, account}, secret);
        return {true, {}};
    }
    SecretResult remove(const QString &service, const QString &account) override
    {
        noteThread();
        QMutexLocker locker(&mutex);
        if (refusedRemovals.contains(service))
            return {false, QStringLiteral("refused")};
        items.remove({service, account});
        return {true, {}};
    }

    // Once a test sets `watchMainThread`, every call made on the main thread is counted.
    std::atomic<bool> watchMainThread = false;
    std::atomic<int> mainThreadCalls = 0;
    // Removals under these services fail and keep the secret.
    QSet<QString> refusedRemovals;

    QHash<std::pair<QString, QString>, QByteArray> items;
    QMutex mutex;

private:
    void noteThread()
    {
        if (watchMainThread && QThread::currentThread() == QCoreApplication::instance()->thread())
            ++mainThreadCalls;
    }
};

} // namespace velta::test
