/*
 * Runs the motion settings against a fake settings portal on a private bus, so the real desktop's
 * setting plays no part. The fake answers the first read from a field, and later changes are sent
 * as hand-built signals that leave that field alone. The tests wait for the value to arrive over
 * the bus instead of expecting it straight after construction.
 */
#include "platform/linux/dbus/portal_motion_settings.h"

#include "private_bus.h"
#include "wait.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// The desktop's settings portal, reduced to the one setting read here.
class FakeSettingsPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    bool enableAnimations = true;

public Q_SLOTS:
    QDBusVariant Read(const QString &nameSpace, const QString &key)
    {
        // The value is wrapped in two variants, as the portal's Read method does; a reader has to
        // unwrap both to reach the bool.
        if (nameSpace == QStringLiteral("org.gnome.desktop.interface") && key == QStringLiteral("enable-animations"))
            return QDBusVariant(QVariant::fromValue(QDBusVariant(enableAnimations)));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QStringLiteral("other"))));
    }
};

// The object is registered before the name, so whoever sees the name appear can already call it.
void publish(QDBusConnection service, FakeSettingsPortal *portal)
{
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
}

void emitChange(QDBusConnection service, const QString &key, bool value)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                     QStringLiteral("org.freedesktop.portal.Settings"),
                                                     QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.gnome.desktop.interface") << key << QVariant::fromValue(QDBusVariant(value));
    service.send(signal);
}

} // namespace

TEST(PortalMotionSettings, AnimationsOffInTheDesktopMeansReduceMotionAndChangesAreFollowed)
{
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QDBusConnection service = bus.newConnection(QStringLiteral("portal"));
    FakeSettingsPortal portal;
    portal.enableAnimations = false;
    // The portal must be up, with animations off, before the settings object is built and reads
    // it.
    publish(service, &portal);

    PortalMotionSettings settings(bus.connection());
    QSignalSpy changed(&settings, &MotionSettings::reduceMotionChanged);
    ASSERT_TRUE(test::waitUntil([&] { return settings.reduceMotion(); }));

    emitChange(service, QStringLiteral("cursor-size"), true);
    emitChange(service, QStringLiteral("enable-animations"), true);
    EXPECT_TRUE(test::waitUntil([&] { return !settings.reduceMotion(); }));
    // One change comes from the first read (false to true) and one from "enable-animations" (true
    // to false). Signals from one connection arrive in order, so "cursor-size" was delivered
    // before the last change and must not have added a third.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.last().value(0).toBool(), false);
}

TEST(PortalMotionSettings, WithoutAPortalMotionStaysOn)
{
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    PortalMotionSettings settings(bus.connection());
    // Leaves time for a wrong change to show up; there is no event to wait for here.
    QTest::qWait(200);
    EXPECT_FALSE(settings.reduceMotion());
}

#include "motion_settings_test.moc"
