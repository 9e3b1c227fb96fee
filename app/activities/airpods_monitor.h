#pragma once

#include "activities/live_activity.h"
#include "platform/default_output.h"

#include <QByteArray>
#include <QObject>
#include <QVariant>

#include <functional>
#include <optional>

namespace velta {

// Reports headphones when the default sound output switches to a Bluetooth device:
// 1.5 s after the switch, with the battery levels known then (or none). The device that
// is the default at start is remembered, not reported; switching away and back reports
// it again.
class AirPodsMonitor : public QObject {
    Q_OBJECT
public:
    // Uses the platform's default output and Bluetooth batteries unless given (they
    // must outlive the monitor).
    explicit AirPodsMonitor(DefaultOutput *output = nullptr, BluetoothBatteries *batteries = nullptr,
                            QObject *parent = nullptr);

    void start();
    bool isStarted() const { return m_started; }

    std::function<void(const AirPodsStatus &)> onConnect;

    // The default output seen last (empty for none).
    const QString &lastDevice() const { return m_lastDevice; }
    static constexpr int reportDelayMs = 1500;

    // Reads a device's levels from a Bluetooth report in JSON: the sections under
    // "SPBluetoothDataType", each with "device_connected" and "device_not_connected"
    // lists of {name: properties}. A device in both lists is taken from the connected
    // one; the name must match exactly. None when the report is not of that shape or
    // does not list the device.
    static std::optional<AirPodsStatus> parse(const QByteArray &report, const QString &name);
    // A battery text to its number ("85%" → 85); none for a missing value, a value that
    // is not text, or text without digits.
    static std::optional<int> percent(const QVariant &value);

private:
    void outputChanged();

    DefaultOutput &m_output;
    BluetoothBatteries &m_batteries;
    QString m_lastDevice;
    bool m_started = false;
    bool m_tookStartReading = false;
};

} // namespace velta
