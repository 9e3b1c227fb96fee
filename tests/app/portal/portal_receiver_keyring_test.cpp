// The receiver with its key in a locked keyring: it waits for the keyring without holding
// a worker, and comes up when the keyring opens, however often it was turned off and on.
#include "portal/portal_receiver.h"

#include "support/memory_secret_store.h"
#include "support/settings_fixture.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace velta;

namespace {

class ReceiverUnlock final : public SecretUnlock {
public:
    void request(const QString &, const QString &) override { ++requests; }
    bool prompting() const override { return requests > 0; }
    std::atomic<int> requests = 0;
};

// A store whose collection can be locked: an unprompted read says so, and a prompting
// read (the worker's old way) blocks until it opens, as a prompt left open does.
class LockableSecretStore final : public SecretStore {
public:
    SecretRead read(const QString &s, const QString &a) override
    {
        while (locked)
            QThread::msleep(10);
        return memory.read(s, a);
    }
    SecretRead readUnprompted(const QString &s, const QString &a) override
    {
        if (locked)
            return {SecretRead::Status::unavailable, {}, QStringLiteral("locked"), true};
        return memory.read(s, a);
    }
    SecretUnlock *unlocking() override { return &unlock; }
    std::optional<bool> contains(const QString &s, const QString &a) override { return memory.contains(s, a); }
    SecretResult write(const QString &s, const QString &a, const QByteArray &secret) override
    {
        if (locked)
            return {false, QStringLiteral("locked"), true};
        return memory.write(s, a, secret);
    }
    SecretResult remove(const QString &s, const QString &a) override { return memory.remove(s, a); }

    test::MemorySecretStore memory;
    std::atomic<bool> locked = false;
    ReceiverUnlock unlock;
};

class PortalReceiverKeyringTest : public test::SettingsFixture {
protected:
    ~PortalReceiverKeyringTest() override { secrets.locked = false; }
    LockableSecretStore secrets;
};

} // namespace

TEST_F(PortalReceiverKeyringTest, ALockedKeyringDelaysTheStartAndTogglingDoesNotLeaveItDown)
{
    secrets.memory.items.insert({QString::fromLatin1(PortalReceiver::keyService), QString::fromLatin1(PortalReceiver::keyAccount)},
                                QByteArray(PortalReceiver::keyLength, '\x21'));
    for (bool toggled : {false, true}) {
        SCOPED_TRACE(toggled);
        secrets.locked = true;
        secrets.unlock.requests = 0;
        PortalReceiver receiver(defaults, secrets, home.downloads());
        receiver.setNetwork({false, true});
        receiver.start();
        ASSERT_TRUE(test::waitUntil([&] { return secrets.unlock.requests > 0; }, 10000)) << "the unlock was never asked";
        EXPECT_FALSE(receiver.running());
        if (toggled) {
            receiver.stop();
            receiver.start();
            receiver.stop();
            receiver.start();
            ASSERT_TRUE(test::waitUntil([&] { return secrets.unlock.requests >= 2; }, 10000));
        }
        secrets.locked = false;
        Q_EMIT secrets.unlock.changed();
        EXPECT_TRUE(test::waitUntil([&] { return receiver.running() && receiver.port(); }, 10000)) << "left down";
        EXPECT_TRUE(receiver.error().isEmpty()) << receiver.error().toStdString();
        receiver.stop();
    }
}
