#include "activities/power_monitor.h"

#include "dbus_mock.h"
#include "platform/linux/dbus/upower_power_source.h"
#include "wait.h"

#include <QDBusConnection>

#include <gtest/gtest.h>

#include <cmath>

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

    // Each change waits until the source has read it, so no two steps fall into one.
    void device(double percent, uint state, uint type = kBattery)
    {
        const int before = readings;
        setDevice(percent, state, type);
        if (source) {
            ASSERT_TRUE(test::waitUntil([&] { return readings > before; }));
        }
    }
    void setDevice(double percent, uint state, uint type)
    {
        upower.call(kDaemon, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("SetupDisplayDevice"),
                    {type, state, percent, 40.0, 50.0, 10.0, qlonglong(3600), qlonglong(0), type == kBattery,
                     QStringLiteral("battery"), uint(1)});
    }
    void onBattery(bool on)
    {
        const int before = readings;
        upower.setProperty(kDaemon, QStringLiteral("org.freedesktop.UPower"), QStringLiteral("OnBattery"), on);
        if (source) {
            ASSERT_TRUE(test::waitUntil([&] { return readings > before; }));
        }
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

    // Unplugged while already low: one notice, not the unplug and then a warning.
    unplug(15);
    ASSERT_TRUE(test::waitUntil([&] { return reports.size() == 3; }));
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

    // The adapter goes in before the battery says it charges, and the battery stops
    // charging before the adapter goes out.
    const QList<PowerStatus> expected{{9, false, false}, {7, true, false},  {15, false, false}, {10, false, false},
                                      {10, true, false}, {30, false, false}, {20, false, false}, {20, true, false}};
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(monitor->read(), (PowerStatus{20, true, true}));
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

TEST_F(PowerMonitorTest, APercentageThatIsNoNumberOrOutOfRangeIsNoReading)
{
    VELTA_REQUIRE_DBUSMOCK(upower);
    device(50, kDischarging);
    start();
    for (double bad : {std::nan(""), HUGE_VAL, -3.0, 250.0}) {
        device(bad, kDischarging);
        EXPECT_EQ(source->read(), std::nullopt) << bad;
    }
    EXPECT_TRUE(reports.isEmpty()) << "no \"Batería baja 0 %\" from a broken reading";
    device(100.3, kCharging);
    ASSERT_TRUE(source->read());
    EXPECT_EQ(source->read()->level, 100);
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

namespace {

// Readings handed to the monitor one by one, as the platform would.
class FakePowerSource final : public PowerSource {
public:
    void start() override { Q_EMIT changed(); }
    std::optional<Reading> read() const override { return reading; }
    void set(std::optional<Reading> r)
    {
        reading = r;
        Q_EMIT changed();
    }
    std::optional<Reading> reading;
};

} // namespace

TEST(PowerMonitorRulesTest, WhatEachReadingReports)
{
    using R = PowerSource::Reading;
    struct Case {
        const char *what;
        std::optional<R> start;
        QList<std::optional<R>> readings;
        QList<int> reportedLevels;
    };
    const Case cases[] = {
        {"25 % to 9 % in one step warns once, at 10", R{25, false, false}, {R{9, false, false}, R{8, false, false}}, {9}},
        {"the start reading never reports", R{18, false, false}, {}, {}},
        {"a first change at 18 % warns at 20", R{50, false, false}, {R{18, false, false}, R{12, false, false}}, {18}},
        {"unplugged at 15 %: one notice, and 10 % still warns", R{15, true, true},
         {R{15, false, false}, R{15, false, false}, R{10, false, false}}, {15, 10}},
        {"plugging in re-arms both", R{30, false, false},
         {R{20, false, false}, R{20, true, true}, R{25, false, false}, R{20, false, false}}, {20, 20, 25, 20}},
        {"no reading changes nothing", R{50, false, false},
         {std::nullopt, R{50, false, false}, R{50, true, false}}, {50}},
        {"no battery at start, one later", std::nullopt, {R{15, false, false}, R{14, false, false}}, {15}},
        {"plugged in, charging or not, never warns", R{5, true, true}, {R{4, true, false}, R{3, true, true}}, {}},
    };
    for (const Case &c : cases) {
        FakePowerSource source;
        source.reading = c.start;
        PowerMonitor monitor(&source);
        QList<int> levels;
        monitor.onChange = [&](const PowerStatus &s) { levels.append(s.level); };
        monitor.start();
        for (const std::optional<R> &r : c.readings)
            source.set(r);
        EXPECT_EQ(levels, c.reportedLevels) << c.what;
    }
}
