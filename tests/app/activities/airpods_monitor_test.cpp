/*
 * Checks how headphone levels are read and when headphones are reported. The first tests call the
 * static parsers on a JSON report and on single battery texts; the later ones run the monitor over
 * a real but private PipeWire and a mocked BlueZ. The fixture brings these up, starts the monitor
 * on a known default sink and collects what it hands to onConnect. Events arrive asynchronously,
 * so each move of the default waits until the monitor has seen it. The last test drives the
 * default output alone, with the sound server launched after it.
 */
#include "activities/airpods_monitor.h"

#include "dbus_mock.h"
#include "headless_pipewire.h"
#include "platform/linux/dbus/bluez_batteries.h"
#include "platform/linux/pipewire/pipewire_default_output.h"
#include "wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// An unset VELTA_FIXTURES or an unreadable file gives an empty array, not an error, so the caller
// has to check for that before parsing.
QByteArray fixture(const char *name)
{
    QFile file(qEnvironmentVariable("VELTA_FIXTURES") + QStringLiteral("/bluetooth/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

AirPodsStatus levels(const char *name, std::optional<int> left, std::optional<int> right, std::optional<int> caseLevel)
{
    return AirPodsStatus{QString::fromUtf8(name), left, right, caseLevel};
}

} // namespace

TEST(AirPodsReportTest, LevelsComeFromTheConnectedListFirstAndTheExactName)
{
    const QByteArray report = fixture("report.json");
    ASSERT_FALSE(report.isEmpty());
    struct Row {
        const char *name;
        std::optional<AirPodsStatus> expected;
    };
    // A device that is found but has no usable level ("Teclado") is still a status, with empty
    // levels. A name that is not found is nullopt, and case matters: "cascos de ana" does not find
    // "Cascos de Ana".
    const Row rows[] = {
        // In both lists: the connected entry; a number that is not text is no level.
        {"Cascos de Ana", levels("Cascos de Ana", 85, 100, std::nullopt)},
        // The first entry with the name whose value is an object.
        {"Mal formado", levels("Mal formado", 60, std::nullopt, std::nullopt)},
        // A mistyped list counts as empty; empty text or text without digits is no level.
        {"Solo estuche", levels("Solo estuche", std::nullopt, std::nullopt, 5)},
        {"Teclado", levels("Teclado", std::nullopt, std::nullopt, std::nullopt)},
        {"cascos de ana", std::nullopt},
        {"Ratón", std::nullopt},
    };
    for (const Row &row : rows)
        EXPECT_EQ(AirPodsMonitor::parse(report, QString::fromUtf8(row.name)), row.expected) << row.name;

    // Empty text, an array at the top, a list of the wrong type, an entry that is no object and
    // broken JSON all have to end in nullopt.
    for (const char *bad : {"", "[]", "{\"SPBluetoothDataType\": {}}", "{\"SPBluetoothDataType\": [1]}", "{nope"})
        EXPECT_EQ(AirPodsMonitor::parse(bad, QStringLiteral("Cascos de Ana")), std::nullopt) << bad;
}

// Only text counts: "100 %" gives 100 despite the space, while a QVariant holding the number 85
// gives nothing. Text without digits is nullopt and not 0, which would read as an empty battery.
TEST(AirPodsReportTest, BatteryTextsKeepTheirDigits)
{
    EXPECT_EQ(AirPodsMonitor::percent(QStringLiteral("85%")), 85);
    EXPECT_EQ(AirPodsMonitor::percent(QStringLiteral("100 %")), 100);
    EXPECT_EQ(AirPodsMonitor::percent(QStringLiteral("5%")), 5);
    EXPECT_EQ(AirPodsMonitor::percent(QStringLiteral("")), std::nullopt);
    EXPECT_EQ(AirPodsMonitor::percent(QStringLiteral("%")), std::nullopt);
    EXPECT_EQ(AirPodsMonitor::percent(QVariant(85)), std::nullopt);
    EXPECT_EQ(AirPodsMonitor::percent(QVariant()), std::nullopt);
}

namespace {

const QString kSpeakers = QStringLiteral("velta-speakers");
const QString kHeadset = QStringLiteral("bluez_output.AA_BB_CC_DD_EE_FF.1");
const QString kHeadsetAddress = QStringLiteral("AA:BB:CC:DD:EE:FF");

// A private PipeWire and a fake BlueZ on a private system bus, with the monitor over them.
class AirPodsMonitorTest : public ::testing::Test {
protected:
    // Keep this order: members are destroyed in reverse, so the monitor goes before the output and
    // batteries it was given as raw pointers, and those go before the servers they talk to.
    test::HeadlessPipeWire pipewire;
    test::PrivateBus systemBus;
    test::DBusMock bluez{systemBus, QStringLiteral("bluez5"), QStringLiteral("org.bluez")};
    std::unique_ptr<PipeWireDefaultOutput> output;
    std::unique_ptr<BluezBatteries> batteries;
    std::unique_ptr<AirPodsMonitor> monitor;
    QList<AirPodsStatus> reports;

    // The first wait makes sure the monitor's first device is the expected one. The second lets it
    // take that device in before a test moves the default; otherwise the move could pass for the
    // starting state and go unreported. The callback is set before start so that no report is
    // lost.
    void start(const QString &expectedDefault)
    {
        ASSERT_TRUE(test::waitUntil([&] { return pipewire.defaultSink() == expectedDefault; }));
        output = std::make_unique<PipeWireDefaultOutput>();
        batteries = std::make_unique<BluezBatteries>(systemBus.connection());
        monitor = std::make_unique<AirPodsMonitor>(output.get(), batteries.get());
        monitor->onConnect = [this](const AirPodsStatus &status) { reports.append(status); };
        monitor->start();
        ASSERT_TRUE(test::waitUntil([&] { return monitor->lastDevice() == expectedDefault; }));
    }

    void addBluetoothSink(const QString &name, const QString &address, const QString &description)
    {
        // The null sink carries the properties of a BlueZ node, while the plain speaker and HDMI
        // sinks do not. The description is the name expected in the report.
        ASSERT_GE(pipewire.addNullSink(name, {{QStringLiteral("device.api"), QStringLiteral("bluez5")},
                                              {QStringLiteral("api.bluez5.address"), address},
                                              {QStringLiteral("node.description"), description}}),
                  0);
    }

    // The default moves and the monitor has seen it.
    void switchTo(const QString &sink)
    {
        ASSERT_TRUE(pipewire.setDefaultSink(sink));
        ASSERT_TRUE(test::waitUntil([&] { return monitor->lastDevice() == sink; }));
    }
};

} // namespace

TEST_F(AirPodsMonitorTest, HeadphonesThatBecomeTheDefaultAreReportedOnceAfterTheWait)
{
    VELTA_REQUIRE_PIPEWIRE(pipewire);
    VELTA_REQUIRE_DBUSMOCK(bluez);
    const QString mock = QStringLiteral("org.bluez.Mock");
    bluez.call(QStringLiteral("/org/bluez"), mock, QStringLiteral("AddAdapter"), {QStringLiteral("hci0"), QStringLiteral("velta")});
    // The reply's first argument is the new device's object path, needed below to attach the
    // battery to it.
    const QString device = bluez.call(QStringLiteral("/org/bluez"), mock, QStringLiteral("AddDevice"),
                                      {QStringLiteral("hci0"), kHeadsetAddress, QStringLiteral("Cascos de Ana")})
                               .arguments()
                               .value(0)
                               .toString();
    // BlueZ publishes Percentage as a D-Bus byte, hence the uchar; a plain int would travel as
    // another type.
    bluez.call(device, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("AddProperties"),
               {QStringLiteral("org.bluez.Battery1"), QVariantMap{{QStringLiteral("Percentage"), QVariant::fromValue(uchar(80))}}});

    ASSERT_GE(pipewire.addNullSink(kSpeakers), 0);
    start(kSpeakers);
    addBluetoothSink(kHeadset, kHeadsetAddress, QStringLiteral("Cascos de Ana"));

    QElapsedTimer sinceSwitch;
    // Started before the switch, so the elapsed time covers the whole report delay; the check
    // below allows 100 ms of slack.
    sinceSwitch.start();
    switchTo(kHeadset);
    ASSERT_TRUE(test::waitUntil([&] { return !reports.isEmpty(); }));
    EXPECT_GE(sinceSwitch.elapsed(), AirPodsMonitor::reportDelayMs - 100);
    // Battery1 has one percentage for the whole device, so 80 goes into headset, and left, right
    // and case stay empty.
    AirPodsStatus expected{QStringLiteral("Cascos de Ana"), std::nullopt, std::nullopt, std::nullopt};
    expected.headset = 80;
    EXPECT_EQ(reports, QList<AirPodsStatus>{expected});

    // Away to the speakers is no report; back to the headset is a new one.
    switchTo(kSpeakers);
    switchTo(kHeadset);
    ASSERT_TRUE(test::waitUntil([&] { return reports.size() == 2; }));
    // Gives a surplus report time to arrive; without this wait the comparison could run before a
    // duplicate shows up.
    QTest::qWait(300);
    EXPECT_EQ(reports, (QList<AirPodsStatus>{expected, expected}));
}

TEST_F(AirPodsMonitorTest, OnlyASwitchToBluetoothReportsAndAnUnknownBatteryIsNoLevel)
{
    VELTA_REQUIRE_PIPEWIRE(pipewire);
    VELTA_REQUIRE_DBUSMOCK(bluez);
    // Headphones already on at start are not reported.
    addBluetoothSink(kHeadset, kHeadsetAddress, QStringLiteral("Cascos de Ana"));
    start(kHeadset);
    ASSERT_GE(pipewire.addNullSink(QStringLiteral("velta-hdmi"), {{QStringLiteral("node.description"), QStringLiteral("HDMI")}}), 0);
    addBluetoothSink(QStringLiteral("bluez_output.11_22_33_44_55_66.1"), QStringLiteral("11:22:33:44:55:66"),
                     QStringLiteral("Auriculares"));

    // This switch must leave no trace: a report for HDMI would be an extra entry in the list
    // compared at the end.
    switchTo(QStringLiteral("velta-hdmi"));
    // BlueZ does not know these: the report still goes out, by name, without a level.
    switchTo(QStringLiteral("bluez_output.11_22_33_44_55_66.1"));
    ASSERT_TRUE(test::waitUntil([&] { return !reports.isEmpty(); }));
    QTest::qWait(500);
    EXPECT_EQ(reports, QList<AirPodsStatus>{(AirPodsStatus{QStringLiteral("Auriculares"), {}, {}, {}})});
}

// A sound server that comes up after Velta is found as soon as its socket appears: the
// output is watched for, never retried on a timer.
TEST(PipeWireDefaultOutputTest, ASoundServerStartedLaterIsConnectedOnceItsSocketAppears)
{
    test::HeadlessPipeWire pipewire(test::HeadlessPipeWire::Pulse::Off, test::HeadlessPipeWire::Launch::later);
    PipeWireDefaultOutput output;
    int changes = 0;
    QObject::connect(&output, &DefaultOutput::changed, [&] { ++changes; });
    output.start();
    // With no server running the output still announces itself once, and what it announces is that
    // there is no current output.
    ASSERT_TRUE(test::waitUntil([&] { return changes == 1; }));
    EXPECT_EQ(output.current(), std::nullopt);

    pipewire.launch();
    VELTA_REQUIRE_PIPEWIRE(pipewire);
    ASSERT_GE(pipewire.addNullSink(kSpeakers), 0);
    ASSERT_TRUE(pipewire.setDefaultSink(kSpeakers));
    // The optional is tested first because current() may still be empty while the connection is
    // being made.
    ASSERT_TRUE(test::waitUntil([&] { return output.current() && output.current()->id == kSpeakers; }));
}
