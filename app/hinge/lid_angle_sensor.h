#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velta {

// The notebook's lid angle in degrees. Opened once at creation, from the first source
// found: the lid-angle HID sensor through hidraw (a feature report), else the kernel's
// HID-sensor hinge angle through IIO. A sensor that found neither stays unavailable
// for its life and every read answers nothing. Main thread only; read() blocks for one
// request to the device.
class LidAngleSensor {
public:
    // Where the system's folders are looked for. `sys` stands for /sys and `dev` for
    // /dev, so tests and outside checks can point the discovery at a fake tree.
    struct Roots {
        QString sys = QStringLiteral("/sys");
        QString dev = QStringLiteral("/dev");

        // The real folders, or VELTA_SYSFS_ROOT (with its own "dev" folder) when set.
        static Roots fromEnvironment();
    };

    enum class Source { none, hidraw, iio };

    explicit LidAngleSensor(Roots roots = Roots::fromEnvironment());
    ~LidAngleSensor();
    LidAngleSensor(const LidAngleSensor &) = delete;
    LidAngleSensor &operator=(const LidAngleSensor &) = delete;

    bool isAvailable() const { return m_source != Source::none; }
    Source source() const { return m_source; }
    // The opened device node or attribute file; empty when unavailable.
    const QString &path() const { return m_path; }

    // Degrees in 0…360; none when the read fails or answers anything else.
    std::optional<double> read();

    // The usage page and usage of the descriptor's first top-level collection.
    struct Usage {
        std::uint16_t page = 0;
        std::uint16_t usage = 0;
        bool operator==(const Usage &) const = default;
    };
    static std::optional<Usage> primaryUsage(const QByteArray &reportDescriptor);
    // The angle in bytes 1 and 2 (little-endian) of feature report 1, when at least three
    // bytes were received.
    static std::optional<double> decodeFeatureReport(const std::uint8_t *buffer, std::size_t received);

private:
    bool openHidraw(const Roots &roots);
    bool openIio(const Roots &roots);
    std::optional<double> readIio() const;

    Source m_source = Source::none;
    QString m_path;
    int m_fd = -1;
    double m_scale = 1;
    double m_offset = 0;
};

} // namespace velta
