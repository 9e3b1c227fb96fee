/*
 * Checks how a lid angle is found, decoded and turned into a resting angle. The byte-level helpers
 * are tested first, without a device. Sensors are then built on a fake sysfs tree, which is filled
 * before construction because that is when the source is looked for; its raw value may change
 * between reads. One test goes through the kernel with a virtual device and is skipped where
 * /dev/uhid cannot be opened. The last feeds HingeTracker readings with made-up times, so it needs
 * neither a sensor nor any waiting.
 */
#include "hinge/lid_angle_sensor.h"

#include "hinge/hinge_tracker.h"
#include "support/fake_sysfs.h"

#include <QDeadlineTimer>
#include <QFile>

#include <atomic>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace velta;
using namespace std::chrono_literals;

namespace {

// Takes ints because values above 0x7F would be narrowing errors in a list of signed chars; the
// cast keeps the bit pattern.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (int v : values)
        result.append(static_cast<char>(v));
    return result;
}

// A lid-angle sensor's descriptor: one feature report (ID 1) with a 16-bit angle.
const QByteArray kLidDescriptor = bytes({0x05, 0x20, 0x09, 0x8A, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x8A, 0x15, 0x00, 0x27,
                                         0xFF, 0xFF, 0x00, 0x00, 0x75, 0x10, 0x95, 0x01, 0xB1, 0x02, 0xC0});
const QByteArray kKeyboardDescriptor = bytes({0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,
                                              0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0});

// The angle sits in bytes 1 and 2 after the report ID, low byte first: 0x2C, 0x01 is 44 + 256 =
// 300. The received count decides, not the buffer, so 3 bytes suffice and 2 do not. Decoding
// applies no range limit, hence 65535 is accepted here.
TEST(LidAngleSensorTest, FeatureReportDecoding)
{
    struct Case {
        std::vector<std::uint8_t> report;
        std::size_t received;
        std::optional<double> angle;
    };
    const Case cases[] = {
        {{1, 0x6E, 0x00, 9, 9, 9, 9, 9}, 8, 110.0},
        {{1, 0x2C, 0x01, 0, 0, 0, 0, 0}, 3, 300.0},
        {{1, 0xFF, 0xFF, 0, 0, 0, 0, 0}, 8, 65535.0},
        {{1, 0x6E, 0x00, 0, 0, 0, 0, 0}, 2, std::nullopt}, // a short report, even from a successful call
        {{1, 0x6E, 0x00, 0, 0, 0, 0, 0}, 0, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LidAngleSensor::decodeFeatureReport(c.report.data(), c.received), c.angle) << c.received;
}

// The answer is the page and usage in force when the first collection opens. An input in between
// uses up the pending usage but leaves the page standing, so the page need not be repeated. A
// descriptor that ends inside an item gives nothing.
TEST(LidAngleSensorTest, PrimaryUsageOfDescriptors)
{
    using Usage = LidAngleSensor::Usage;
    struct Case {
        const char *what;
        QByteArray descriptor;
        std::optional<Usage> usage;
    };
    const Case cases[] = {
        {"lid sensor", kLidDescriptor, Usage{0x20, 0x8A}},
        {"keyboard", kKeyboardDescriptor, Usage{0x01, 0x06}},
        {"extended usage carries its page", bytes({0x0B, 0x8A, 0x00, 0x20, 0x00, 0xA1, 0x01, 0xC0}), Usage{0x20, 0x8A}},
        {"long item skipped", bytes({0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x05, 0x20, 0x09, 0x8A, 0xA1, 0x01}), Usage{0x20, 0x8A}},
        {"usage before an input belongs to it", bytes({0x05, 0x20, 0x09, 0x01, 0x81, 0x02, 0x09, 0x8A, 0xA1, 0x01}),
         Usage{0x20, 0x8A}},
        {"collection without usage", bytes({0x05, 0x20, 0xA1, 0x01, 0xC0}), std::nullopt},
        {"cut short", bytes({0x05, 0x20, 0x09}), std::nullopt},
        {"cut inside a long item", bytes({0xFE, 0x40, 0x10}), std::nullopt},
        {"empty", QByteArray(), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LidAngleSensor::primaryUsage(c.descriptor), c.usage) << c.what;
}

// Each of the first three devices fails on one point: hidraw0 has the right vendor but the wrong
// usage, hidraw1 the right usage but the wrong vendor, and hidraw2 matches on both but has no
// node. The search must go on past them to hidraw3.
TEST(LidAngleSensorTest, FindsTheLidSensorAmongHidDevices)
{
    test::FakeSysfs sys;
    sys.addHidraw(QStringLiteral("hidraw0"), 0x05AC, kKeyboardDescriptor);           // the maker's keyboard
    sys.addHidraw(QStringLiteral("hidraw1"), 0x046D, kLidDescriptor);                // another maker
    sys.addHidraw(QStringLiteral("hidraw2"), 0x05AC, kLidDescriptor, /*withNode=*/false); // node cannot be opened
    sys.addHidraw(QStringLiteral("hidraw3"), 0x05AC, kLidDescriptor);
    LidAngleSensor sensor(sys.roots());
    EXPECT_TRUE(sensor.isAvailable());
    EXPECT_EQ(sensor.source(), LidAngleSensor::Source::hidraw);
    EXPECT_EQ(sensor.path(), sys.roots().dev + QStringLiteral("/hidraw3"));
    // A plain file refuses the feature-report request: no reading, no crash.
    EXPECT_EQ(sensor.read(), std::nullopt);
}

TEST(LidAngleSensorTest, ReadsTheHingeAngleThroughIio)
{
    test::FakeSysfs sys;
    sys.addIio(QStringLiteral("iio:device0"), "accel_3d", "12");
    sys.addIio(QStringLiteral("iio:device1"), "hinge", "110");
    LidAngleSensor sensor(sys.roots());
    ASSERT_TRUE(sensor.isAvailable());
    EXPECT_EQ(sensor.source(), LidAngleSensor::Source::iio);
    EXPECT_EQ(sensor.read(), 110.0);
    // The sensor object is kept while the file changes, so a read must fetch the value afresh and
    // a failed one must not disable the next.
    sys.setAngle(97);
    EXPECT_EQ(sensor.read(), 97.0);
    // A read that fails answers nothing that time only.
    sys.setRaw("");
    EXPECT_EQ(sensor.read(), std::nullopt);
    sys.setRaw("garbage\n");
    EXPECT_EQ(sensor.read(), std::nullopt);
    sys.setAngle(100);
    EXPECT_EQ(sensor.read(), 100.0);
}

TEST(LidAngleSensorTest, ReadingsThatAreNoLidAngleAnswerNothing)
{
    test::FakeSysfs sys;
    sys.addIio(QStringLiteral("iio:device0"), "hinge", "110");
    LidAngleSensor sensor(sys.roots());
    ASSERT_TRUE(sensor.isAvailable());
    // -1e308 is finite but overflows once turned into degrees.
    for (const QByteArray raw : {"inf", "-inf", "nan", "1e400", "-1e308", "1e308", "-5", "400"}) {
        sys.setRaw(raw + '\n');
        EXPECT_EQ(sensor.read(), std::nullopt) << raw.constData();
    }
    for (const double edge : {0.0, 360.0}) {
        // Both ends of the range count as valid angles; the -5 and 400 above are finite but fall
        // outside it.
        sys.setAngle(edge);
        EXPECT_EQ(sensor.read(), edge);
    }
}

TEST(LidAngleSensorTest, IioAnglesAreRadiansAfterOffsetAndScale)
{
    struct Case {
        const char *what;
        QByteArray raw, scale, offset, channelScale;
        double degrees;
    };
    // Degrees are (raw + offset) * scale * 180 / pi, rounded: (200 - 90) * 0.017453293 is 1.91986
    // rad, or 110. The first case comes to about 109.998, so the exact comparison below relies on
    // the rounding. In the last one the shared scale would give about 11000 degrees, which is out
    // of range.
    const Case cases[] = {
        {"degrees with a scale to radians", "110", "0.017453", {}, {}, 110},
        {"no scale: radians already", "1.919862", {}, {}, {}, 110},
        {"hundredths of a degree", "11000", "0.00017453293", {}, {}, 110},
        {"offset added before the scale", "200", "0.017453293", "-90", {}, 110},
        {"rounded to whole degrees", "1.5", {}, {}, {}, 86},
        {"the channel's own scale wins", "11000", "0.017453", {}, "0.00017453293", 110},
    };
    for (const Case &c : cases) {
        test::FakeSysfs sys;
        sys.addIio(QStringLiteral("iio:device0"), "hinge", c.raw, c.scale, c.offset);
        if (!c.channelScale.isEmpty())
            sys.setIio("in_angl0_scale", c.channelScale);
        LidAngleSensor sensor(sys.roots());
        EXPECT_EQ(sensor.read(), c.degrees) << c.what;
    }
}

TEST(LidAngleSensorTest, WithoutASensorEveryReadAnswersNothing)
{
    test::FakeSysfs sys;
    sys.addHidraw(QStringLiteral("hidraw0"), 0x05AC, kKeyboardDescriptor);
    sys.addIio(QStringLiteral("iio:device0"), "accel_3d", "12");
    LidAngleSensor sensor(sys.roots());
    EXPECT_FALSE(sensor.isAvailable());
    EXPECT_EQ(sensor.source(), LidAngleSensor::Source::none);
    EXPECT_EQ(sensor.read(), std::nullopt);
    EXPECT_EQ(sensor.read(), std::nullopt);
}

// The real hidraw path against a virtual HID device made through uhid.
TEST(LidAngleSensorTest, ReadsAVirtualSensorThroughHidraw)
{
    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/uhid here: the hidraw feature-report read is not exercised on this machine";

    uhid_event create{};
    create.type = UHID_CREATE2;
    std::strcpy(reinterpret_cast<char *>(create.u.create2.name), "Velta test lid sensor");
    create.u.create2.rd_size = static_cast<__u16>(kLidDescriptor.size());
    create.u.create2.bus = 0x03;
    create.u.create2.vendor = 0x05AC;
    create.u.create2.product = 0x8104;
    std::memcpy(create.u.create2.rd_data, kLidDescriptor.constData(), static_cast<size_t>(kLidDescriptor.size()));
    ASSERT_EQ(::write(fd, &create, sizeof create), static_cast<ssize_t>(sizeof create));

    // Answers every feature-report request with 0x6E 0x00: 110 degrees.
    std::atomic<bool> done{false};
    // Runs on its own thread because the feature-report request made by read() blocks until the
    // device side has replied.
    std::thread device([&] {
        while (!done) {
            pollfd p{fd, POLLIN, 0};
            // The 50 ms limit lets the loop notice done when no event arrives.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            uhid_event event{};
            if (::read(fd, &event, sizeof event) <= 0)
                continue;
            if (event.type != UHID_GET_REPORT)
                continue;
            uhid_event reply{};
            reply.type = UHID_GET_REPORT_REPLY;
            // The kernel matches a reply to its waiting request by this id.
            reply.u.get_report_reply.id = event.u.get_report.id;
            reply.u.get_report_reply.err = 0;
            reply.u.get_report_reply.size = 3;
            reply.u.get_report_reply.data[0] = 1;
            reply.u.get_report_reply.data[1] = 0x6E;
            reply.u.get_report_reply.data[2] = 0x00;
            (void)::write(fd, &reply, sizeof reply);
        }
    });

    std::optional<double> angle;
    QDeadlineTimer deadline(5000);
    while (!angle && !deadline.hasExpired()) {
        // Built anew on every pass, because the hidraw node appears some time after the create
        // event and a sensor that found nothing does not answer later.
        LidAngleSensor sensor;
        if (sensor.source() == LidAngleSensor::Source::hidraw)
            angle = sensor.read();
        else
            std::this_thread::sleep_for(50ms);
    }
    // The thread still uses fd, so it has to be joined before the device is destroyed and fd
    // closed.
    done = true;
    device.join();
    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    (void)::write(fd, &destroy, sizeof destroy);
    ::close(fd);
    EXPECT_EQ(angle, 110.0);
}

TEST(HingeTrackerTest, LearnsTheRestingAngle)
{
    const auto at = [](int ms) { return ContinuousClock::time_point(1000s + std::chrono::milliseconds(ms)); };
    struct Step {
        int ms;
        double angle;
        std::optional<double> resting;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
    };
    // In the third case 100 at 1000 ms opens a period; 101 and 99 stay within 2 degrees, and at
    // 2300 ms, 1.3 s on, the latest reading, 99, becomes the resting angle. Then 103 at 2400 ms is
    // 4 degrees off and opens another period, which is 1.1 s old at 3500 ms and completes at 3600
    // ms with 102.
    const Case cases[] = {
        {"first reading of 45 or more is taken at once", {{0, 110, 110}}},
        {"a first reading below 45 is not", {{0, 30, std::nullopt}, {5, 31, std::nullopt}}},
        {"a steady period of 1.2 s moves it, then a new period waits its turn",
         {{0, 110, 110}, {1000, 100, 110}, {1600, 101, 110}, {2300, 99, 99}, {2400, 103, 99}, {3500, 104, 99},
          {3600, 102, 102}}},
        {"exactly 2 degrees and exactly 1.2 s count", {{0, 110, 110}, {1000, 90, 110}, {2199, 92, 110}, {2200, 92, 92}}},
        {"just outside the band restarts the period",
         {{0, 110, 110}, {1000, 90, 110}, {2200, 92.01, 110}, {3400, 92, 92}}},
        {"lid held below 45 never becomes the resting angle",
         {{0, 110, 110}, {1000, 40, 110}, {100000, 40, 110}, {300000, 41, 110}}},
    };
    for (const Case &c : cases) {
        // A fresh tracker per case, but one for all its steps, since the period builds up from
        // reading to reading.
        HingeTracker tracker;
        for (const Step &step : c.steps) {
            tracker.update(step.angle, at(step.ms));
            EXPECT_EQ(tracker.resting, step.resting) << c.what << " at " << step.ms << " ms";
        }
    }
}

} // namespace
