#pragma once

#include "hinge/lid_angle_sensor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace velta::test {

// A small stand-in for /sys and /dev in a temporary folder: HID devices under
// class/hidraw and IIO devices under bus/iio/devices, as the kernel lays them out.
class FakeSysfs {
public:
    LidAngleSensor::Roots roots() const { return {m_dir.path() + QStringLiteral("/sys"), m_dir.path() + QStringLiteral("/dev")}; }

    // A hidraw device with its uevent, report descriptor and (unless told) device node.
    void addHidraw(const QString &name, quint32 vendor, const QByteArray &descriptor, bool withNode = true)
    {
        const QString device = path(QStringLiteral("sys/class/hidraw/") + name + QStringLiteral("/device"));
        write(device + QStringLiteral("/uevent"),
              QStringLiteral("DRIVER=hid-generic\nHID_ID=0003:%1:00008104\nHID_NAME=Sensor\n")
                  .arg(vendor, 8, 16, QLatin1Char('0'))
                  .toUpper()
                  .toUtf8());
        write(device + QStringLiteral("/report_descriptor"), descriptor);
        if (withNode)
            write(path(QStringLiteral("dev/") + name), {});
    }

    // An IIO device named `deviceName` with the hinge channel's raw value. By default the
    // raw value is in degrees with a scale that turns it into radians, as HID-sensor
    // hinges report it; an empty scale or offset leaves that file out.
    void addIio(const QString &name, const QByteArray &deviceName, const QByteArray &raw,
                const QByteArray &scale = "0.017453", const QByteArray &offset = {})
    {
        m_iio = path(QStringLiteral("sys/bus/iio/devices/") + name);
        write(m_iio + QStringLiteral("/name"), deviceName + '\n');
        setRaw(raw + '\n');
        if (!scale.isEmpty())
            setIio("in_angl_scale", scale);
        if (!offset.isEmpty())
            setIio("in_angl_offset", offset);
    }
    // Writes one attribute of the last IIO device.
    void setIio(const char *attribute, const QByteArray &value)
    {
        write(m_iio + u'/' + QLatin1String(attribute), value + '\n');
    }

    // Moves the last IIO device's reading (any text, so tests can make it fail).
    void setRaw(const QByteArray &raw) { write(m_iio + QStringLiteral("/in_angl0_raw"), raw); }
    void setAngle(double degrees) { setRaw(QByteArray::number(degrees) + '\n'); }

private:
    QString path(const QString &relative) const { return m_dir.path() + u'/' + relative; }
    static void write(const QString &file, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << file.toStdString();
        out.write(content);
    }

    QTemporaryDir m_dir;
    QString m_iio;
};

} // namespace velta::test
