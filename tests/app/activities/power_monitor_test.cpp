#include "activities/power_monitor.h"

#include "dbus_mock.h"
#include "platform/linux/upower_power_source.h"
#include "wait.h"

#include <QDBusConnection>

#include <gtest/gtest.h>

using namespace velta;


namespace {

const QString kDaemon = QStringLiteral("/org/freedesktop/UPower");
const QString kDisplayDevice = QStringLiteral("/org/freedesktop/UPower/devices/DisplayDevice");
constexpr uint kBattery = 2;
constexpr uint kCharging = 1, kDischarging = 2;

// UPower faked on a private bus, the monitor over it, and every report it makes.
class PowerMonitorTest : public ::testing::Test {
protected:
    test::PrivateBus bus;
    test::DBusMock upower{bus, QStringLiteral("upower"), QStringLiteral("org.freedesktop.UPower"),
                          QStringLiteral("{\"OnBattery\": true}")};
    std::unique_ptr<UPowerPowerSource> source;
    std::unique_ptr<PowerMonitor> monitor;
    QList<PowerStatus> reports;
    int readings = 0;

    void start()
    {
        source = std::make_unique<UPowerPowerSource>(bus.connection());
        monitor = std::make_unique<PowerMonitor>(source.get());
        monitor->onChange = [this](const PowerStatus &status) { reports.append(status); };
        QObject::connect(source.get(), &PowerSource::changed, source.get(), [this] { ++readings; });
        monitor->start();
        ASSERT_TRUE(test::waitUntil([&] { return readings > 0; }));
    }

    void device(double percent, uint state, uint type = kBattery)
    {
        upower.call(kDaemon, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("SetupDisplayDevice"),
                    {type, state, percent, 40.0, 50.0, 10.0, qlonglong(3600), qlonglong(0), type == kBattery,
                     QStringLiteral("battery"), uint(1)});
    }
    void onBattery(bool on)
    {
        upower.setProperty(kDaemon, QStringLiteral("org.freedesktop.UPower"), QStringLiteral("OnBattery"), on);
    }
    // The adapter goes in first and the battery starts charging; going out, the battery
    // is discharging by the time the daemon says so.
    void plugIn(double percent)
    {
        onBattery(false);
        device(percent, kCharging);
    }
    void unplug(double percent)
    {
        device(percent, kDischarging);
        onBattery(true);
    }
    // Lets every announced change reach the monitor: a last reading that reports for sure.
    void settleWithPlugIn(double percent)
    {
        const qsizetype before = reports.size();
        plugIn(percent);
        ASSERT_TRUE(test::waitUntil([&] { return reports.size() > before; }));
    }
};

} // namespace

TEST_F(PowerMonitorTest, PlugChangesAlwaysReportAndEachDischargeWarnsOnceAt20AndAt10)
{
    VELTA_REQUIRE_DBUSMOCK(upower);
    device(50, kDischarging);
    start();
    EXPECT_EQ(monitor->last(), (PowerStatus{50, false, false})) << "the start reading is remembered";

    device(25, kDischarging);
    device(9, kDischarging); // straight past 20: only the 10 % warning
    ASSERT_TRUE(test::waitUntil([&] { return reports.size() == 1; }));
    device(8, kDischarging);
    device(7, kDischarging);
    plugIn(7);
    ASSERT_TRUE(test::waitUntil([&] { return reports.size() == 2; }));

    // Each step waits for its report: a plug-in and unplug in one burst is no change.
    // Unplugged while already low: one notice, not the unplug and then a warning.
    unplug(15);
    ASSERT_TRUE(test::waitUntil([&] { return reports.size() == 3; }));
    device(15, kDischarging);
    device(14, kDischarging);
    device(10, kDischarging); // the 10 % warning is still due
    ASSERT_TRUE(test::waitUntil([&] { return reports.size() == 4; }));

    // Plugging in re-arms both warnings.
    plugIn(30);
    ASSERT_TRUE(test::waitUntil([&] { return reports.size() == 5; }));
    unplug(30);
    ASSERT_TRUE(test::waitUntil([&] { return reports.size() == 6; }));
    device(20, kDischarging);
    ASSERT_TRUE(test::waitUntil([&] { return reports.size() == 7; }));
    settleWithPlugIn(20);

    // Levels and the adapter; whether a plug-in report already says "charging" depends on
    // how the daemon's two signals fall, so it is looked at once the battery has settled.
    QList<std::pair<int, bool>> seen;
    for (const PowerStatus &s : std::as_const(reports))
        seen.append({s.level, s.pluggedIn});
    const QList<std::pair<int, bool>> expected{{9, false},  {7, true},  {15, false}, {10, false},
                                               {30, true},  {30, false}, {20, false}, {20, true}};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(test::waitUntil([&] { return monitor->read() == PowerStatus{20, true, true}; }));
}

TEST_F(PowerMonitorTest, AFirstChangeAfterStartWarnsButTheStartReadingNever)
{
    VELTA_REQUIRE_DBUSMOCK(upower);
    device(18, kDischarging);
    start();
    EXPECT_TRUE(reports.isEmpty());
    device(17, kDischarging);
    ASSERT_TRUE(test::waitUntil([&] { return !reports.isEmpty(); }));
    EXPECT_EQ(reports.first(), (PowerStatus{17, false, false}));
}

TEST_F(PowerMonitorTest, WithoutABatteryOrWithoutUPowerNothingIsReported)
{
    VELTA_REQUIRE_DBUSMOCK(upower);
    // UPower's display device on a desktop: no battery behind it.
    device(0, 0, 0);
    start();
    onBattery(false);
    onBattery(true);
    device(5, kDischarging, 0);
    // A battery that appears later is followed from then on.
    device(12, kDischarging);
    ASSERT_TRUE(test::waitUntil([&] { return !reports.isEmpty(); }));
    EXPECT_EQ(reports, QList<PowerStatus>{(PowerStatus{12, false, false})});

    // UPower goes away: nothing to read, nothing reported, the last reading kept.
    upower.stop();
    ASSERT_TRUE(test::waitUntil([&] { return !source->read(); }));
    EXPECT_EQ(monitor->last(), (PowerStatus{12, false, false}));
    EXPECT_EQ(reports.size(), 1);
}

TEST(PowerMonitorWithoutBusTest, NoSystemBusMeansNoActivityAndNoError)
{
    UPowerPowerSource source(QDBusConnection(QStringLiteral("velta-no-such-bus")));
    PowerMonitor monitor(&source);
    bool reported = false;
    monitor.onChange = [&](const PowerStatus &) { reported = true; };
    bool read = false;
    QObject::connect(&source, &PowerSource::changed, [&] { read = true; });
    monitor.start();
    ASSERT_TRUE(test::waitUntil([&] { return read; }));
    EXPECT_FALSE(monitor.last());
    EXPECT_FALSE(reported);
}
