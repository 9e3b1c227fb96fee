#pragma once

#include "platform/default_output.h"

#include <QDBusConnection>

namespace velta {

// Battery levels from BlueZ (system bus): a device's org.bluez.Battery1 Percentage, one
// level for the whole device. Asked afresh each time, with BlueZ's object list.
class BluezBatteries final : public BluetoothBatteries {
    Q_OBJECT
public:
    explicit BluezBatteries(QDBusConnection bus, QObject *parent = nullptr);

    void level(const QString &address, const QString &name, QObject *context,
               std::function<void(std::optional<int>)> done) override;

private:
    QDBusConnection m_bus;
};

} // namespace velta
