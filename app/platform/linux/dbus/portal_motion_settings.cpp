/*
 * Keeps a reduce-motion flag in step with the desktop's animation switch. The constructor
 * subscribes to changes and then sends one asynchronous read; both answers are unwrapped by the
 * same helper and end in apply(), which alone changes the flag and signals it. Until an answer
 * arrives, the flag stays false, so motion is not reduced.
 */
#include "platform/linux/dbus/portal_motion_settings.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "platform/dbus_value.h"
#include "platform/log.h"

namespace velta {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.gnome.desktop.interface");
const QString kKey = QStringLiteral("enable-animations");

// Read() wraps the value in one variant more than the signal does.
std::optional<bool> animationsEnabled(const DBusValue &value)
{
    // A signal's bare boolean passes through as it is; a value still of type "v" loses one more
    // layer.
    const DBusValue inner = value.signature() == QLatin1String("v") ? value.variant() : value;
    return inner.boolean();
}

} // namespace

PortalMotionSettings::PortalMotionSettings(QDBusConnection bus, QObject *parent)
    : MotionSettings(parent)
    , m_bus(std::move(bus))
{
    // Subscribe before the first read so no change falls between the two.
    if (!m_bus.connect(kPortalService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                       SLOT(onSettingChanged(QDBusMessage))))
        qCWarning(lcSettings) << "cannot follow the desktop's animation setting";

    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPath, kInterface, QStringLiteral("Read"));
    call << kNamespace << kKey;
    // Asking must not make the bus launch a portal that isn't running.
    call.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        if (const auto value = animationsEnabled(DBusValue::first(w->reply(), u"v", "the settings portal's Read").variant()))
            apply(*value);
        w->deleteLater();
    });
}

void PortalMotionSettings::onSettingChanged(const QDBusMessage &message)
{
    const auto args = DBusValue::arguments(message, u"ssv", "the settings portal's SettingChanged");
    // The signal carries other settings' changes too, so both namespace and key must match.
    if (!args || args->at(0).text() != kNamespace || args->at(1).text() != kKey)
        return;
    if (const auto value = animationsEnabled(args->at(2).variant()))
        apply(*value);
}

void PortalMotionSettings::apply(bool enableAnimations)
{
    bool reduce = !enableAnimations;
    // A first read of true gives reduce false, equal to the initial value, so nothing is emitted.
    if (reduce == m_reduce)
        return;
    // Stored before emitting, so a directly connected slot calling reduceMotion() gets the new
    // value.
    m_reduce = reduce;
    Q_EMIT reduceMotionChanged(reduce);
}

} // namespace velta
