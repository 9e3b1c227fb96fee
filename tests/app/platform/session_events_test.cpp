/*
 * Plays both logind and the desktop's screen saver on two private buses and checks which of their
 * D-Bus signals LogindSessionEvents turns into its own Qt signals. A fake manager object answers
 * the session path lookup, and a helper then sends hand-made signals from the connections that own
 * the well-known names. Both names are registered before the object under test is built. The test
 * first waits until session signals get through, then sends each kind of event and compares
 * running totals kept by signal spies.
 */
#include "platform/linux/dbus/logind_session_events.h"

#include "private_bus.h"
#include "wait.h"

#include <QDBusConnection>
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
    // Exported over D-Bus by its exact name and signature under the interface named in the class
    // info. The process id is ignored, so each caller gets the same session path.
    QDBusObjectPath GetSessionByPID(uint)
    {
        // Set before the reply leaves, so a true value proves only that the question arrived, not
        // that the caller has the path yet.
        asked = true;
        return QDBusObjectPath(kSessionPath);
    }

public:
    bool asked = false;
};


// A failed ASSERT here returns from this helper only: the failure is recorded, but the calling
// test runs on.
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
    // The session's path is asked for asynchronously and its signals followed once it
    // answers: until then a Lock is lost. Sent until one arrives; then every earlier one
    // has been delivered or lost for good, and the count starts again.
    ASSERT_TRUE(test::waitUntil([&] { return manager.asked; }));
    ASSERT_TRUE(test::waitUntil([&] {
        send(logind, kSessionPath, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"), {});
        test::roundTrip(logind);
        test::roundTrip(systemBus.connection());
        return locked.count() > 0;
    }));
    // Several Locks may have arrived by now; from zero, the later totals are exact.
    locked.clear();

    // The false goes first on the same connection, so it is delivered before the true. Were it
    // reported as well, sleeping would end at 2 instead of 1.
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

    // Session Lock and screen saver activation feed the same spy, so this one raises the total
    // from 1 to 2.
    send(logind, kSessionPath, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"), {});
    EXPECT_TRUE(test::waitUntil([&] { return locked.count() == 2; }));

    QVariantMap stillActive{{QStringLiteral("Active"), true}};
    QVariantMap inactive{{QStringLiteral("Active"), false}};
    send(logind, kSessionPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
         {QStringLiteral("org.freedesktop.login1.Session"), stillActive, QStringList()});
    send(logind, kSessionPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
         {QStringLiteral("org.freedesktop.login1.Session"), inactive, QStringList()});
    EXPECT_TRUE(test::waitUntil([&] { return away.count() == 1; }));
    // The waits above stop as soon as a total is reached; the totals are compared again after
    // these round trips to catch a surplus report that comes later.
    test::roundTrip(logind);
    test::roundTrip(desktop);
    test::roundTrip(systemBus.connection());
    test::roundTrip(sessionBus.connection());
    EXPECT_EQ(sleeping.count(), 1);
    EXPECT_EQ(locked.count(), 2);
    EXPECT_EQ(away.count(), 1);
}

#include "session_events_test.moc"
