/*
 * Checks how DBusIdleTime picks a source of idle time and turns its milliseconds into seconds,
 * against fake desktop services on a private bus. Each test starts a fresh bus, puts the fakes on
 * it before building the reader, and waits for the source to leave probing before judging
 * anything. The fakes and the reader share the test's thread, so answers arrive only while a wait
 * runs. A bus with no service and a reading too large to believe cover the cases that give no
 * seconds.
 */
#include "platform/linux/dbus/dbus_idle_time.h"

#include "private_bus.h"
#include "qt_messages.h"
#include "wait.h"

#include <QDBusConnection>

#include <gtest/gtest.h>

#include <limits>

using namespace velta;

namespace {

// The slot's return type sets the wire type: quint64 goes out as a 64-bit unsigned number, while
// the other fake's uint goes out as a 32-bit one.
class FakeMutterIdleMonitor : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Mutter.IdleMonitor")
public:
    quint64 idleMs = 0;
public Q_SLOTS:
    quint64 GetIdletime() { return idleMs; }
};

class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    uint idleMs = 0;
public Q_SLOTS:
    uint GetSessionIdleTime() { return idleMs; }
};

} // namespace

TEST(DBusIdleTime, FindsTheDesktopsSourceAndFollowsItsReadings)
{
    struct Case {
        const char *service;
        const char *path;
        DBusIdleTime::Source source;
    };
    const Case cases[] = {
        {"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", DBusIdleTime::Source::mutter},
        {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", DBusIdleTime::Source::screenSaver},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.service);
        test::PrivateBus bus;
        ASSERT_TRUE(bus.isRunning());
        QDBusConnection desktop = bus.newConnection(QStringLiteral("desktop"));
        FakeMutterIdleMonitor mutter;
        FakeScreenSaver screenSaver;
        // The cast gives both branches the common type QObject *, since pointers to two unrelated
        // classes cannot meet in a conditional.
        QObject *fake = c.source == DBusIdleTime::Source::mutter ? static_cast<QObject *>(&mutter) : &screenSaver;
        // The object goes up before the name, so whoever finds the name also finds something that
        // answers.
        ASSERT_TRUE(desktop.registerObject(QLatin1String(c.path), fake, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(desktop.registerService(QLatin1String(c.service)));
        // Set before the reader exists, so its first reading is already 42500 ms, which is exactly
        // 42.5 as a double and can be compared with ==.
        mutter.idleMs = screenSaver.idleMs = 42500;

        DBusIdleTime idle(bus.connection());
        ASSERT_TRUE(test::waitUntil([&] { return idle.source() != DBusIdleTime::Source::probing; }));
        EXPECT_EQ(idle.source(), c.source);
        EXPECT_EQ(idle.seconds(), 42.5);

        // Each reading asks for the next; the user came back meanwhile.
        mutter.idleMs = screenSaver.idleMs = 1000;
        // Polled because a call may still return the earlier 42.5 while the reading it asked for
        // is on its way.
        EXPECT_TRUE(test::waitUntil([&] { return idle.seconds() == 1.0; }));
    }
}

TEST(DBusIdleTime, WithoutASourceItReadsNothing)
{
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    DBusIdleTime idle(bus.connection());
    ASSERT_TRUE(test::waitUntil([&] { return idle.source() != DBusIdleTime::Source::probing; }));
    EXPECT_EQ(idle.source(), DBusIdleTime::Source::none);
    EXPECT_EQ(idle.seconds(), std::nullopt);
}

TEST(DBusIdleTime, AReadingPastAYearIsNoReading)
{
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QDBusConnection desktop = bus.newConnection(QStringLiteral("desktop"));
    FakeMutterIdleMonitor mutter;
    // About 1.8e16 seconds once divided by 1000, far past a year.
    mutter.idleMs = std::numeric_limits<quint64>::max();
    ASSERT_TRUE(desktop.registerObject(QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"), &mutter,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(desktop.registerService(QStringLiteral("org.gnome.Mutter.IdleMonitor")));

    DBusIdleTime idle(bus.connection());
    ASSERT_TRUE(test::waitUntil([&] { return idle.source() != DBusIdleTime::Source::probing; }));
    // The source is still recognised; only its reading is dropped.
    EXPECT_EQ(idle.source(), DBusIdleTime::Source::mutter);
    EXPECT_EQ(idle.seconds(), std::nullopt);
}

#include "dbus_idle_time_test.moc"
