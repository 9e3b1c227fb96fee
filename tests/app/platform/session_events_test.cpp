#include "platform/linux/logind_session_events.h"

#include "private_bus.h"
#include "wait.h"

#include <QDBusObjectPath>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velta;

namespace {

const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");

class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public Q_SLOTS:
    QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(kSessionPath); }
};

void send(QDBusConnection bus, const QString &path, const QString &interface, const QString &name, const QVariantList &args)
{
    QDBusMessage signal = QDBusMessage::createSignal(path, interface, name);
    signal.setArguments(args);
    ASSERT_TRUE(bus.send(signal));
}

} // namespace

TEST(LogindSessionEvents, LockSleepAndSessionSwitchAreReported)
{
    test::PrivateBus systemBus;
    test::PrivateBus sessionBus;
    ASSERT_TRUE(systemBus.isRunning() && sessionBus.isRunning());
    QDBusConnection logind = systemBus.newConnection(QStringLiteral("logind"));
    FakeLogind manager;
    ASSERT_TRUE(logind.registerObject(QStringLiteral("/org/freedesktop/login1"), &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    QDBusConnection desktop = sessionBus.newConnection(QStringLiteral("desktop"));
    ASSERT_TRUE(desktop.registerService(QStringLiteral("org.freedesktop.ScreenSaver")));

    LogindSessionEvents events(systemBus.connection(), sessionBus.connection());
    QSignalSpy locked(&events, &SessionEvents::screenLocked);
    QSignalSpy sleeping(&events, &SessionEvents::goingToSleep);
    QSignalSpy away(&events, &SessionEvents::sessionSwitchedAway);
    QTest::qWait(300); // the session path is asked for asynchronously

    send(logind, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
         QStringLiteral("PrepareForSleep"), {false});
    send(logind, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
         QStringLiteral("PrepareForSleep"), {true});
    EXPECT_TRUE(test::waitUntil([&] { return sleeping.count() == 1; }));

    send(desktop, QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
         QStringLiteral("ActiveChanged"), {false});
    send(desktop, QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
         QStringLiteral("ActiveChanged"), {true});
    EXPECT_TRUE(test::waitUntil([&] { return locked.count() == 1; }));

    send(logind, kSessionPath, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"), {});
    EXPECT_TRUE(test::waitUntil([&] { return locked.count() == 2; }));

    QVariantMap stillActive{{QStringLiteral("Active"), true}};
    QVariantMap inactive{{QStringLiteral("Active"), false}};
    send(logind, kSessionPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
         {QStringLiteral("org.freedesktop.login1.Session"), stillActive, QStringList()});
    send(logind, kSessionPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
         {QStringLiteral("org.freedesktop.login1.Session"), inactive, QStringList()});
    EXPECT_TRUE(test::waitUntil([&] { return away.count() == 1; }));
    QTest::qWait(100);
    EXPECT_EQ(sleeping.count(), 1);
    EXPECT_EQ(locked.count(), 2);
    EXPECT_EQ(away.count(), 1);
}

#include "session_events_test.moc"
