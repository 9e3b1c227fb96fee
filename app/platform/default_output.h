#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace velta {

// The sound output that the system plays to by default.
class DefaultOutput : public QObject {
    Q_OBJECT
public:
    struct Device {
        QString id; // stable while the device stays connected
        QString name; // as the system shows it; may be empty when it has none
        bool bluetooth = false;
        QString bluetoothAddress; // "AA:BB:CC:DD:EE:FF" when known
        bool operator==(const Device &) const = default;
    };

    using QObject::QObject;

    // Begins following the default output. `changed` fires once when the first state is
    // known, then whenever the default device or what is known of it changes.
    virtual void start() = 0;
    // None while there is no default output, or while it is not yet fully known.
    virtual std::optional<Device> current() const = 0;

Q_SIGNALS:
    void changed();
};

// Battery levels of Bluetooth devices.
class BluetoothBatteries : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Asks the battery level (percent) of the device with this address, or with this name
    // when the address is empty. `done` is called later on this thread with the level, or
    // none when the device or its battery is unknown; never if `context` is gone.
    virtual void level(const QString &address, const QString &name, QObject *context,
                       std::function<void(std::optional<int>)> done) = 0;
};

} // namespace velta
