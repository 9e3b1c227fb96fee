/*
 * Finds one source for the lid angle when the object is created, then asks that source on each
 * read. Discovery walks the hidraw devices first and matches them by vendor number and by the
 * first top-level usage in their report descriptor; the IIO devices, matched by name, are searched
 * only when that opens nothing. The search that succeeds records the source, its path and either
 * an open descriptor or a scale and offset, and read() relies on these. Both kinds of reading pass
 * the same range check at the end of read().
 */
#include "hinge/lid_angle_sensor.h"

#include <QDir>
#include <QFile>

#include <cmath>
#include <numbers>

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace velta {

namespace {

// Decimal here, while the uevent file writes it in hexadecimal: the field 000005AC parses to 1452.
constexpr std::uint32_t kVendor = 1452;
constexpr LidAngleSensor::Usage kLidAngleUsage{32, 138};
constexpr std::uint8_t kAngleReport = 1;
constexpr const char *kIioName = "hinge";

// None only when the file can't be opened; a read that fails afterwards gives an empty array. The
// cap bounds what is held in memory.
std::optional<QByteArray> readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.read(64 * 1024);
}

// Parsing accepts "inf" and "nan" as numbers, so the result may not be finite. read() filters that
// out.
std::optional<double> readNumber(const QString &path)
{
    const auto text = readSmallFile(path);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const double value = text->trimmed().toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// The vendor number of a HID device's uevent ("HID_ID=bus:vendor:product", hexadecimal).
std::optional<std::uint32_t> vendorOf(const QByteArray &uevent)
{
    // The first HID_ID line decides: if it is malformed, later lines are not tried.
    for (const QByteArray &line : uevent.split('\n')) {
        if (!line.startsWith("HID_ID="))
            continue;
        // For "HID_ID=0018:000005AC:0001" this leaves 0018, 000005AC and 0001, and the middle one
        // is the vendor.
        const QList<QByteArray> fields = line.mid(7).split(':');
        if (fields.size() != 3)
            return std::nullopt;
        bool ok = false;
        const std::uint32_t vendor = fields[1].toUInt(&ok, 16);
        return ok ? std::optional(vendor) : std::nullopt;
    }
    return std::nullopt;
}

// Sorted by name, so the same tree is searched in the same order each time; as text, hidraw10
// comes before hidraw2. A missing folder gives an empty list.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
}

} // namespace

LidAngleSensor::Roots LidAngleSensor::Roots::fromEnvironment()
{
    const QString root = qEnvironmentVariable("VELTA_SYSFS_ROOT");
    if (root.isEmpty())
        return {};
    // A fake tree brings its own device nodes, so it never opens a real device.
    return {root, root + QStringLiteral("/dev")};
}

LidAngleSensor::LidAngleSensor(Roots roots)
{
    // If both searches fail, m_source stays none and read() never touches m_fd.
    if (!openHidraw(roots))
        openIio(roots);
}

LidAngleSensor::~LidAngleSensor()
{
    // Only the hidraw source holds a descriptor; the IIO file is opened anew for each reading.
    if (m_fd >= 0)
        ::close(m_fd);
}

// The device node is opened only after vendor and usage both match, so unrelated HID devices are
// left alone. A match that can't be opened doesn't end the search.
bool LidAngleSensor::openHidraw(const Roots &roots)
{
    const QString classFolder = roots.sys + QStringLiteral("/class/hidraw");
    for (const QString &name : entries(classFolder)) {
        const QString device = classFolder + u'/' + name + QStringLiteral("/device");
        const auto uevent = readSmallFile(device + QStringLiteral("/uevent"));
        // An empty optional differs from kVendor, so a uevent without a readable vendor is skipped
        // too.
        if (!uevent || vendorOf(*uevent) != kVendor)
            continue;
        const auto descriptor = readSmallFile(device + QStringLiteral("/report_descriptor"));
        if (!descriptor || primaryUsage(*descriptor) != kLidAngleUsage)
            continue;
        const QString node = roots.dev + u'/' + name;
        const QByteArray nodePath = QFile::encodeName(node);
        // Read-write first, then read-only for a node that refuses writing. O_CLOEXEC keeps the
        // descriptor out of programs this process starts.
        int fd = ::open(nodePath.constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            fd = ::open(nodePath.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        m_fd = fd;
        m_path = node;
        m_source = Source::hidraw;
        return true;
    }
    return false;
}

bool LidAngleSensor::openIio(const Roots &roots)
{
    const QString devices = roots.sys + QStringLiteral("/bus/iio/devices");
    for (const QString &name : entries(devices)) {
        const QString folder = devices + u'/' + name + u'/';
        const auto deviceName = readSmallFile(folder + QStringLiteral("name"));
        if (!deviceName || deviceName->trimmed() != kIioName)
            continue;
        // Channel 0 is the hinge itself (1 and 2 are the screen's and the keyboard's).
        const QString raw = folder + QStringLiteral("in_angl0_raw");
        if (!QFile::exists(raw))
            continue;
        // The channel's own scale wins over the one shared by all angle channels; with neither
        // readable, the raw value is used unscaled.
        m_scale = readNumber(folder + QStringLiteral("in_angl0_scale"))
                      .value_or(readNumber(folder + QStringLiteral("in_angl_scale")).value_or(1));
        // Same order of preference, with 0 as the neutral value.
        m_offset = readNumber(folder + QStringLiteral("in_angl0_offset"))
                       .value_or(readNumber(folder + QStringLiteral("in_angl_offset")).value_or(0));
        m_path = raw;
        m_source = Source::iio;
        return true;
    }
    return false;
}

std::optional<double> LidAngleSensor::read()
{
    std::optional<double> angle;
    switch (m_source) {
    case Source::none:
        return std::nullopt;
    case Source::iio:
        angle = readIio();
        break;
    case Source::hidraw: {
        std::uint8_t buffer[8] = {};
        // The request carries the report number in the first byte, and the answer comes back in
        // the same buffer.
        buffer[0] = kAngleReport;
        const int received = ::ioctl(m_fd, HIDIOCGFEATURE(sizeof buffer), buffer);
        if (received < 0)
            return std::nullopt;
        angle = decodeFeatureReport(buffer, static_cast<std::size_t>(received));
        break;
    }
    }
    // Whatever the device says, a lid angle lies in 0…360 degrees; anything else (an
    // infinity, a NaN, a value that overflowed on the way) is no reading.
    if (angle && !(std::isfinite(*angle) && *angle >= 0 && *angle <= 360))
        return std::nullopt;
    return angle;
}

// The offset is added before scaling. A raw 1571 with offset 0 and scale 0.001 is 1.571 radians,
// which rounds to 90 degrees.
std::optional<double> LidAngleSensor::readIio() const
{
    const auto raw = readNumber(m_path);
    if (!raw)
        return std::nullopt;
    // IIO angles are radians once offset and scale apply; callers get whole degrees,
    // as from the HID sensor.
    return std::round((*raw + m_offset) * m_scale * 180 / std::numbers::pi);
}

// Byte 0 is the report number. Bytes 0x2C, 0x01 give 44 + 256 = 300. Values up to 65535 can come
// out; read() drops those above 360.
std::optional<double> LidAngleSensor::decodeFeatureReport(const std::uint8_t *buffer, std::size_t received)
{
    if (received < 3)
        return std::nullopt;
    return static_cast<double>(static_cast<std::uint16_t>(buffer[1] | (buffer[2] << 8)));
}

// Walks the descriptor's items up to the first collection. The bytes 05 20 09 8A A1 01 set page
// 32, then usage 138, then open a collection, so the result is {32, 138}.
std::optional<LidAngleSensor::Usage> LidAngleSensor::primaryUsage(const QByteArray &descriptor)
{
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(descriptor.constData());
    const std::size_t size = static_cast<std::size_t>(descriptor.size());
    std::uint16_t usagePage = 0;
    // The first usage since the last main item; four bytes carry their own page.
    bool haveUsage = false;
    std::uint32_t firstUsage = 0;
    std::size_t usageSize = 0;
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t prefix = bytes[i];
        // A skip past the end just ends the loop.
        if (prefix == 0xFE) { // long item: size, tag, data
            if (i + 1 >= size)
                break;
            i += 3 + bytes[i + 1];
            continue;
        }
        // The size code 3 stands for four bytes; 0, 1 and 2 mean themselves.
        const std::size_t dataSize = (prefix & 3) == 3 ? 4 : (prefix & 3);
        // A truncated item ends the walk without a result.
        if (i + 1 + dataSize > size)
            break;
        std::uint32_t data = 0;
        for (std::size_t b = 0; b < dataSize; ++b)
            data |= static_cast<std::uint32_t>(bytes[i + 1 + b]) << (8 * b);
        const int type = (prefix >> 2) & 3;
        const int tag = prefix >> 4;
        if (type == 1 && tag == 0) {
            usagePage = static_cast<std::uint16_t>(data);
        } else if (type == 2 && tag == 0) {
            if (!haveUsage) {
                haveUsage = true;
                firstUsage = data;
                usageSize = dataSize;
            }
        } else if (type == 0) {
            if (tag == 0xA) { // the first collection is the top-level one
                if (!haveUsage)
                    return std::nullopt;
                // The upper half is the page: 0x0020008A gives page 32, usage 138, whatever
                // usagePage holds.
                if (usageSize == 4)
                    return Usage{static_cast<std::uint16_t>(firstUsage >> 16), static_cast<std::uint16_t>(firstUsage)};
                return Usage{usagePage, static_cast<std::uint16_t>(firstUsage)};
            }
            haveUsage = false; // any other main item ends the local items
        }
        i += 1 + dataSize;
    }
    return std::nullopt;
}

} // namespace velta
