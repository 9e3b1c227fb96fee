/*
 * Answers a battery query with one asynchronous call to BlueZ for its whole object list, then
 * picks out the device that fits the address or name. The reply is unwrapped level by level
 * through DBusValue (objects, interfaces, properties), with a cap at each level, and a missing or
 * badly typed part counts as absent. `done` gets a percentage or nothing, and is dropped when the
 * context object is gone by then. No reading is kept between calls.
 */
#include "platform/linux/dbus/bluez_batteries.h"

#include "platform/dbus_value.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QPointer>
#include <QTimer>

namespace velta {

namespace {
// Read of BlueZ's answer at most: objects (adapters, devices, their services), interfaces
// of each, properties of each.
constexpr qsizetype maxBluezObjects = 1 << 16;
constexpr qsizetype maxBluezInterfaces = 64;
constexpr qsizetype maxBluezProperties = 256;
using BluezEntries = QList<std::pair<DBusValue, DBusValue>>;
using BluezProperties = QHash<QString, DBusValue>;
} // namespace

BluezBatteries::BluezBatteries(QDBusConnection bus, QObject *parent)
    : BluetoothBatteries(parent)
    , m_bus(std::move(bus))
{
}

void BluezBatteries::level(const QString &address, const QString &name, QObject *context,
                           std::function<void(std::optional<int>)> done)
{
    QPointer<QObject> guard(context);
    if (!m_bus.isConnected()) {
        // Even without a bus the answer comes from the event loop, so `done` does not run inside
        // the caller's own call to level(). The timer's context drops it if that object dies
        // first.
        QTimer::singleShot(0, context, [done] { done(std::nullopt); });
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), QStringLiteral("/"),
                                                       QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                                       QStringLiteral("GetManagedObjects"));
    // With BlueZ not running the call fails instead of starting the service, and the failure ends
    // as no level.
    call.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [guard, address, name, done](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (!guard)
            return;
        const auto objects = DBusValue::first(w->reply(), u"a{oa{sa{sv}}}", "BlueZ's objects")
                                 .entries(u"a{oa{sa{sv}}}", maxBluezObjects);
        if (!objects) {
            done(std::nullopt);
            return;
        }
        for (const auto &object : *objects) {
            // Both are gathered before the comparison below, since the map may name Battery1 ahead
            // of Device1.
            BluezProperties device, battery;
            for (const auto &[interface, properties] : object.second.entries(u"a{sa{sv}}", maxBluezInterfaces).value_or(BluezEntries())) {
                const std::optional<QString> which = interface.text();
                if (which == QStringLiteral("org.bluez.Device1"))
                    device = properties.properties(maxBluezProperties).value_or(BluezProperties());
                else if (which == QStringLiteral("org.bluez.Battery1"))
                    battery = properties.properties(maxBluezProperties).value_or(BluezProperties());
            }
            // A given address decides alone, in either letter case; the name is compared, exactly,
            // only when there is no address.
            const bool same = !address.isEmpty()
                                  ? device.value(QStringLiteral("Address")).text().value_or(QString()).compare(address, Qt::CaseInsensitive) == 0
                                  : !name.isEmpty() && device.value(QStringLiteral("Alias")).text() == name;
            if (!same)
                continue;
            const std::optional<double> value = battery.value(QStringLiteral("Percentage")).number();
            // A matching device without a usable battery value ends the search too. The fraction
            // is cut off: 87.6 gives 87, while 130 gives no level.
            done(value && *value >= 0 && *value <= 100 ? std::optional<int>(int(*value)) : std::nullopt);
            return;
        }
        done(std::nullopt);
    });
}

} // namespace velta
