#include "platform/linux/dbus/dbus_single_instance.h"

#include "private_bus.h"
#include "qt_messages.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace velta;
using Claim = SingleInstance::Claim;

TEST(SingleInstance, ALaterStartHandsItsRequestToTheRunningCopyAndTheNameIsFreedAtTheEnd)
{
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QTemporaryDir runtime;

    auto first = std::make_unique<DBusSingleInstance>(bus.newConnection(QStringLiteral("first")), runtime.path());
    QSignalSpy requests(first.get(), &SingleInstance::requested);
    ASSERT_EQ(first->claim(QStringLiteral("settings")), Claim::owned);
    EXPECT_EQ(requests.count(), 0) << "the first start asks nobody";

    DBusSingleInstance second(bus.newConnection(QStringLiteral("second")), runtime.path());
    EXPECT_EQ(second.claim(QStringLiteral("settings")), Claim::handedOver);
    ASSERT_EQ(requests.count(), 1);
    EXPECT_EQ(requests.at(0).at(0).toString(), QStringLiteral("settings"));

    first.reset();
    DBusSingleInstance third(bus.newConnection(QStringLiteral("third")), runtime.path());
    EXPECT_EQ(third.claim(QStringLiteral("settings")), Claim::owned) << "the copy that ended let the name go";
}

TEST(SingleInstance, ACopyThatDoesNotAnswerStillKeepsTheNewStartOut)
{
    test::PrivateBus bus;
    QTemporaryDir runtime;
    // Holds the lock and the name but answers nothing, as a hung copy would.
    const QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                               QStringLiteral("no-bus"));
    DBusSingleInstance hung(none, runtime.path());
    ASSERT_EQ(hung.claim(QStringLiteral("settings")), Claim::owned);
    QDBusConnection squatter = bus.newConnection(QStringLiteral("squatter"));
    ASSERT_TRUE(squatter.registerService(DBusSingleInstance::serviceName));

    test::ExpectedQtWarning noAnswer(QStringLiteral("the running copy did not answer"));
    DBusSingleInstance later(bus.newConnection(QStringLiteral("later")), runtime.path());
    EXPECT_EQ(later.claim(QStringLiteral("settings")), Claim::running);
    EXPECT_TRUE(later.refusal().contains(QStringLiteral("no respondió"))) << later.refusal().toStdString();
}

// One home on two buses (two sessions of one person): the lock in the configuration
// folder keeps the second copy out though its bus has no copy to ask.
TEST(SingleInstance, OneHomeOnTwoBusesRunsOneCopy)
{
    test::PrivateBus busA;
    test::PrivateBus busB;
    QTemporaryDir config;

    DBusSingleInstance first(busA.newConnection(QStringLiteral("a")), config.path());
    ASSERT_EQ(first.claim(QStringLiteral("settings")), Claim::owned);
    test::ExpectedQtWarning noAnswer(QStringLiteral("the running copy did not answer"));
    DBusSingleInstance second(busB.newConnection(QStringLiteral("b")), config.path());
    EXPECT_EQ(second.claim(QStringLiteral("settings")), Claim::running);
    EXPECT_TRUE(second.refusal().contains(config.path())) << second.refusal().toStdString();
}

// The copy on this bus takes the request whatever the lock says: a configuration folder
// turned read-only under it (here, one that cannot hold the lock file at all) sends a
// later start to the fallback lock, which is free, and still to the running copy.
TEST(SingleInstance, TheCopyOnTheBusTakesTheRequestWhateverTheLockSays)
{
    test::PrivateBus bus;
    QTemporaryDir home;
    QTemporaryDir runtime;
    const QString config = home.filePath(QStringLiteral("config"));
    ASSERT_TRUE(QDir().mkpath(config));
    const QString blocked = home.filePath(QStringLiteral("blocked"));
    QFile blocker(blocked);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    DBusSingleInstance first(bus.newConnection(QStringLiteral("first")), config, runtime.path());
    QSignalSpy requests(&first, &SingleInstance::requested);
    ASSERT_EQ(first.claim(QStringLiteral("settings")), Claim::owned);

    const struct {
        const char *name;
        QString lockFolder;
    } cases[] = {{"no room for the lock", blocked}, {"the same folder", config}};
    // Only a start that tried the lock before the bus would warn.
    test::ExpectedQtWarning noLock(QStringLiteral("no lock file at"), test::ExpectedQtWarning::Presence::Allowed);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DBusSingleInstance later(bus.newConnection(QString::fromLatin1(c.name)), c.lockFolder, runtime.path());
        EXPECT_EQ(later.claim(QStringLiteral("settings")), Claim::handedOver);
    }
    EXPECT_EQ(requests.count(), 2);
}

// A configuration folder that cannot hold the lock file: the lock named after it in the
// fallback folder stands for it.
TEST(SingleInstance, AConfigurationFolderWithoutRoomForTheLockStillKeepsOneCopy)
{
    QTemporaryDir home;
    QTemporaryDir runtime;
    const QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                               QStringLiteral("no-bus"));
    // A file where the configuration folder should be.
    const QString config = home.filePath(QStringLiteral("config"));
    QFile blocker(config);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    test::ExpectedQtWarning noLock(QStringLiteral("no lock file at"));
    DBusSingleInstance first(none, config, runtime.path());
    ASSERT_EQ(first.claim(QStringLiteral("settings")), Claim::owned);
    DBusSingleInstance second(none, config, runtime.path());
    EXPECT_EQ(second.claim(QStringLiteral("settings")), Claim::running);
    EXPECT_TRUE(second.refusal().contains(QStringLiteral("sin un bus de sesión"))) << second.refusal().toStdString();
}

TEST(SingleInstance, WithoutASessionBusALockFileKeepsOneCopy)
{
    QTemporaryDir runtime;
    const QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                               QStringLiteral("no-bus"));
    ASSERT_FALSE(none.isConnected());

    auto first = std::make_unique<DBusSingleInstance>(none, runtime.path());
    ASSERT_EQ(first->claim(QStringLiteral("settings")), Claim::owned);
    DBusSingleInstance second(none, runtime.path());
    EXPECT_EQ(second.claim(QStringLiteral("settings")), Claim::running);

    first.reset();
    DBusSingleInstance third(none, runtime.path());
    EXPECT_EQ(third.claim(QStringLiteral("settings")), Claim::owned) << "the lock goes with the copy that held it";
}
