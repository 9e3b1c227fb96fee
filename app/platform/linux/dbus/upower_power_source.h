#pragma once

#include "platform/power_source.h"

#include <QDBusConnection>
#include <QVariantMap>

class QDBusMessage;
class QDBusServiceWatcher;

namespace velta {

// The battery as UPower (system bus) sums it up in its display device: Percentage and
// State, with the daemon's OnBattery for the adapter. Nothing is read while UPower is
// absent; it is read afresh whenever it appears.
class UPowerPowerSource final : public PowerSource {
    Q_OBJECT
public:
    explicit UPowerPowerSource(QDBusConnection bus, QObject *parent = nullptr);

    void start() override;
    std::optional<Reading> read() const override;

private Q_SLOTS:
    void onDaemonPropertiesChanged(const QDBusMessage &message);
    void onDevicePropertiesChanged(const QDBusMessage &message);

private:
    void fetch();
    void fetchInto(const QString &path, const QString &interface, QVariantMap &target);
    void propertiesChanged(const QDBusMessage &message, const QString &interface, QVariantMap &target);
    void announce();

    QDBusConnection m_bus;
    QDBusServiceWatcher *m_watcher = nullptr;
    QVariantMap m_daemon;
    QVariantMap m_device;
    int m_pending = 0;
    int m_generation = 0;
    bool m_started = false;
    bool m_announcePending = false;
};

} // namespace velta
