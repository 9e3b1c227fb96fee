/*
 * Turns changes of the default sound output into headphone reports. After start(), the first
 * changed signal only records which device is in use, and each later one runs outputChanged(),
 * which drops repeats and devices that are not Bluetooth. For the rest it waits, asks for the
 * battery level and hands the answer to onConnect. The static parse() and percent() stand apart
 * from that path: they read battery levels out of a JSON report and share no state with the
 * monitor.
 */
#include "activities/airpods_monitor.h"

#include "platform/platform.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace velta {

AirPodsMonitor::AirPodsMonitor(DefaultOutput *output, BluetoothBatteries *batteries, QObject *parent)
    : QObject(parent)
    , m_output(output ? *output : Platform::defaultOutput())
    , m_batteries(batteries ? *batteries : Platform::bluetoothBatteries())
{
}

void AirPodsMonitor::start()
{
    // A second call would connect the lambda again and handle every change twice.
    if (m_started)
        return;
    m_started = true;
    connect(&m_output, &DefaultOutput::changed, this, [this] {
        if (!m_tookStartReading) {
            m_tookStartReading = true;
            const std::optional<DefaultOutput::Device> device = m_output.current();
            m_lastDevice = device ? device->id : QString();
            return;
        }
        outputChanged();
    });
    // Started after the connection is made, so a reading announced during start() still reaches
    // the lambda as the starting one.
    m_output.start();
}

void AirPodsMonitor::outputChanged()
{
    const std::optional<DefaultOutput::Device> device = m_output.current();
    const QString id = device ? device->id : QString();
    if (id == m_lastDevice)
        return;
    // Stored before the Bluetooth test, so speakers are remembered too. Going headphones,
    // speakers, headphones therefore gives two reports.
    m_lastDevice = id;
    if (!device || !device->bluetooth || device->name.isEmpty())
        return;

    // The levels are asked after the wait, for the device that switched, even if the
    // output has moved on since.
    QTimer::singleShot(reportDelayMs, this, [this, name = device->name, address = device->bluetoothAddress] {
        m_batteries.level(address, name, this, [this, name](std::optional<int> level) {
            AirPodsStatus status{name, std::nullopt, std::nullopt, std::nullopt};
            // The system knows one level for the whole device: shown once, not as a bud.
            status.headset = level;
            if (onConnect)
                onConnect(status);
        });
    });
}

std::optional<int> AirPodsMonitor::percent(const QVariant &value)
{
    // JSON numbers are refused as well: the text "85%" gives 85, but a bare 85 gives none.
    if (!value.isValid() || value.metaType().id() != QMetaType::QString)
        return std::nullopt;
    QString digits;
    for (const QChar c : value.toString()) {
        if (c.isDigit())
            digits += c;
    }
    bool ok = false;
    // An empty digit string or a number too large for int fails the conversion and gives none.
    const int number = digits.toInt(&ok);
    return ok ? std::optional<int>(number) : std::nullopt;
}

std::optional<AirPodsStatus> AirPodsMonitor::parse(const QByteArray &report, const QString &name)
{
    const QJsonDocument document = QJsonDocument::fromJson(report);
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue sectionsValue = document.object().value(QStringLiteral("SPBluetoothDataType"));
    if (!sectionsValue.isArray())
        return std::nullopt;
    QList<QJsonObject> sections;
    for (const QJsonValue &section : sectionsValue.toArray()) {
        // One malformed section rejects the whole report, even if another section lists the
        // device.
        if (!section.isObject())
            return std::nullopt;
        sections.append(section.toObject());
    }
    // The list name is the outer loop, so the connected lists of all sections are searched before
    // any list of unconnected devices.
    for (const QString &list : {QStringLiteral("device_connected"), QStringLiteral("device_not_connected")}) {
        for (const QJsonObject &section : std::as_const(sections)) {
            for (const QJsonValue &entry : section.value(list).toArray()) {
                // An entry that is not an object converts to an empty one, so the lookup finds
                // nothing and the entry is skipped.
                const QJsonValue properties = entry.toObject().value(name);
                if (!properties.isObject())
                    continue;
                const QJsonObject p = properties.toObject();
                // A missing level becomes an invalid variant, which percent() turns into none, so
                // a device without levels is still returned.
                return AirPodsStatus{name, percent(p.value(QStringLiteral("device_batteryLevelLeft")).toVariant()),
                                     percent(p.value(QStringLiteral("device_batteryLevelRight")).toVariant()),
                                     percent(p.value(QStringLiteral("device_batteryLevelCase")).toVariant())};
            }
        }
    }
    return std::nullopt;
}

} // namespace velta
