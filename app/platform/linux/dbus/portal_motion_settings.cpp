#include "platform/linux/dbus/portal_motion_settings.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "platform/log.h"

namespace velta {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.gnome.desktop.interface");
const QString kKey = QStringLiteral("enable-animations");

// Read() wraps the value in one variant more than the signal does; unwrap all of them.
QVariant unwrapAll(QVariant v)
{
    while (v.canConvert<QDBusVariant>() && v.typeId() == qMetaTypeId<QDBusVariant>())
        v = qvariant_cast<QDBusVariant>(v).variant();
    return v;
}

} // namespace

PortalMotionSettings::PortalMotionSettings(QDBusConnection bus, QObject *parent)
    : MotionSettings(parent)
    , m_bus(std::move(bus))
{
    // Subscribe before the first read so no change falls between the two.
    // The slot's argument types are looked up by name, so the type must be known by name first.
    qRegisterMetaType<QDBusVariant>();
    if (!m_bus.connect(kPortalService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                       SLOT(onSettingChanged(QString, QString, QDBusVariant))))
        qCWarning(lcSettings) << "cannot follow the desktop's animation setting";

    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPath, kInterface, QStringLiteral("Read"));
    call << kNamespace << kKey;
    call.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<QDBusVariant> reply = *w;
        if (!reply.isError())
            apply(reply.value().variant());
        w->deleteLater();
    });
}

void PortalMotionSettings::onSettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value)
{
    if (nameSpace == kNamespace && key == kKey)
        apply(value.variant());
}

void PortalMotionSettings::apply(const QVariant &enableAnimations)
{
    QVariant v = unwrapAll(enableAnimations);
    if (v.typeId() != QMetaType::Bool)
        return;
    bool reduce = !v.toBool();
    if (reduce == m_reduce)
        return;
    m_reduce = reduce;
    Q_EMIT reduceMotionChanged(reduce);
}

} // namespace velta
