#include "platform/linux/dbus/bluez_batteries.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QTimer>

namespace velta {

namespace {
using Interfaces = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, Interfaces>;
} // namespace

BluezBatteries::BluezBatteries(QDBusConnection bus, QObject *parent)
    : BluetoothBatteries(parent)
    , m_bus(std::move(bus))
{
    qDBusRegisterMetaType<QVariantMap>();
    qDBusRegisterMetaType<Interfaces>();
    qDBusRegisterMetaType<ManagedObjects>();
}

void BluezBatteries::level(const QString &address, const QString &name, QObject *context,
                           std::function<void(std::optional<int>)> done)
{
    QPointer<QObject> guard(context);
    if (!m_bus.isConnected()) {
        QTimer::singleShot(0, context, [done] { done(std::nullopt); });
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), QStringLiteral("/"),
                                                       QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                                       QStringLiteral("GetManagedObjects"));
    call.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [guard, address, name, done](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (!guard)
            return;
        QDBusPendingReply<ManagedObjects> reply = *w;
        if (reply.isError()) {
            done(std::nullopt);
            return;
        }
        const ManagedObjects objects = reply.value();
        for (const Interfaces &interfaces : objects) {
            const QVariantMap device = interfaces.value(QStringLiteral("org.bluez.Device1"));
            const bool same = !address.isEmpty()
                                  ? device.value(QStringLiteral("Address")).toString().compare(address, Qt::CaseInsensitive) == 0
                                  : !name.isEmpty() && device.value(QStringLiteral("Alias")).toString() == name;
            if (!same)
                continue;
            const QVariant percentage = interfaces.value(QStringLiteral("org.bluez.Battery1")).value(QStringLiteral("Percentage"));
            bool ok = false;
            const int value = percentage.toInt(&ok);
            done(ok && value >= 0 && value <= 100 ? std::optional<int>(value) : std::nullopt);
            return;
        }
        done(std::nullopt);
    });
}

} // namespace velta
