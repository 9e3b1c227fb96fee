#include "platform/linux/dbus/upower_power_source.h"

#include "platform/dbus_value.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace velta {

namespace {
const QString kUPowerService = QStringLiteral("org.freedesktop.UPower");
const QString kDaemonPath = QStringLiteral("/org/freedesktop/UPower");
const QString kDevicePath = QStringLiteral("/org/freedesktop/UPower/devices/DisplayDevice");
const QString kDaemonInterface = QStringLiteral("org.freedesktop.UPower");
const QString kDeviceInterface = QStringLiteral("org.freedesktop.UPower.Device");
const QString kUPowerProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// UPower's device kinds and states that matter here.
constexpr uint kTypeBattery = 2;
constexpr uint kStateCharging = 1;

constexpr int kSettleMs = 100;
// Entries of a property map looked at, at most: UPower sends a few dozen.
constexpr qsizetype kMaxProperties = 256;

// The properties read, each as the type UPower gives it; one of another type is missing.
void absorb(const DBusValue &properties, QVariantMap &target)
{
    static const QStringList numbers{QStringLiteral("Type"), QStringLiteral("Percentage"), QStringLiteral("State")};
    static const QStringList flags{QStringLiteral("IsPresent"), QStringLiteral("OnBattery")};
    const auto read = properties.properties(kMaxProperties, numbers + flags);
    if (!read)
        return;
    for (auto it = read->cbegin(); it != read->cend(); ++it) {
        QVariant value;
        if (numbers.contains(it.key())) {
            if (const std::optional<double> n = it->number())
                value = *n;
        } else if (const std::optional<bool> b = it->boolean()) {
            value = *b;
        }
        if (value.isValid())
            target.insert(it.key(), value);
        else
            target.remove(it.key());
    }
}
} // namespace

UPowerPowerSource::UPowerPowerSource(QDBusConnection bus, QObject *parent)
    : PowerSource(parent)
    , m_bus(std::move(bus))
{
}

void UPowerPowerSource::start()
{
    if (m_started)
        return;
    m_started = true;
    if (!m_bus.isConnected()) {
        // No system bus: there is nothing to follow, which is a reading of none.
        announce();
        return;
    }
    // Change signals first, then the snapshot, so nothing falls between the two.
    m_bus.connect(kUPowerService, kDaemonPath, kUPowerProperties, QStringLiteral("PropertiesChanged"), this,
                  SLOT(onDaemonPropertiesChanged(QDBusMessage)));
    m_bus.connect(kUPowerService, kDevicePath, kUPowerProperties, QStringLiteral("PropertiesChanged"), this,
                  SLOT(onDevicePropertiesChanged(QDBusMessage)));
    m_watcher = new QDBusServiceWatcher(kUPowerService, m_bus,
                                        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
                                        this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, &UPowerPowerSource::fetch);
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        m_daemon.clear();
        m_device.clear();
        announce();
    });
    fetch();
}

void UPowerPowerSource::fetch()
{
    ++m_generation;
    m_pending = 2;
    fetchInto(kDaemonPath, kDaemonInterface, m_daemon);
    fetchInto(kDevicePath, kDeviceInterface, m_device);
}

void UPowerPowerSource::fetchInto(const QString &path, const QString &interface, QVariantMap &target)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kUPowerService, path, kUPowerProperties, QStringLiteral("GetAll"));
    call << interface;
    call.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, &target, generation = m_generation](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (generation != m_generation)
            return; // a newer snapshot is on its way
        const DBusValue properties = DBusValue::first(w->reply(), u"a{sv}", "UPower's properties");
        if (!properties.isMissing()) {
            target.clear();
            absorb(properties, target);
        }
        if (--m_pending == 0)
            announce();
    });
}

void UPowerPowerSource::onDaemonPropertiesChanged(const QDBusMessage &message)
{
    propertiesChanged(message, kDaemonInterface, m_daemon);
}

void UPowerPowerSource::onDevicePropertiesChanged(const QDBusMessage &message)
{
    propertiesChanged(message, kDeviceInterface, m_device);
}

void UPowerPowerSource::propertiesChanged(const QDBusMessage &message, const QString &interface, QVariantMap &target)
{
    const auto args = DBusValue::arguments(message, u"sa{sv}as", "UPower's PropertiesChanged");
    if (!args || args->at(0).text() != interface)
        return;
    absorb(args->at(1), target);
    announce();
}

void UPowerPowerSource::announce()
{
    // UPower sends each property in a signal of its own, the adapter's and the battery's
    // from two objects; what comes within a moment is one change.
    if (m_announcePending)
        return;
    m_announcePending = true;
    QTimer::singleShot(kSettleMs, this, [this] {
        m_announcePending = false;
        if (m_pending == 0)
            Q_EMIT changed();
    });
}

std::optional<PowerSource::Reading> UPowerPowerSource::read() const
{
    if (m_device.value(QStringLiteral("Type")).toUInt() != kTypeBattery
        || !m_device.value(QStringLiteral("IsPresent")).toBool() || !m_daemon.contains(QStringLiteral("OnBattery")))
        return std::nullopt;
    bool ok = false;
    double percentage = m_device.value(QStringLiteral("Percentage")).toDouble(&ok);
    // A broken driver can report NaN or nonsense; no reading beats a made-up "0 %".
    if (!ok || !std::isfinite(percentage) || percentage < 0 || percentage > 100.5)
        return std::nullopt;
    return Reading{int(std::lround(std::min(percentage, 100.0))), !m_daemon.value(QStringLiteral("OnBattery")).toBool(),
                   m_device.value(QStringLiteral("State")).toUInt() == kStateCharging};
}

} // namespace velta
