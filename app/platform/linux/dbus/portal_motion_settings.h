#pragma once

#include "platform/motion_settings.h"

#include <QDBusConnection>
#include <QDBusVariant>

namespace velta {

// Reads the desktop's "enable-animations" setting through the settings portal and
// follows its changes; false there means reduce motion.
class PortalMotionSettings final : public MotionSettings {
    Q_OBJECT
public:
    explicit PortalMotionSettings(QDBusConnection bus, QObject *parent = nullptr);

    bool reduceMotion() const override { return m_reduce; }

private Q_SLOTS:
    void onSettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value);

private:
    void apply(const QVariant &enableAnimations);

    QDBusConnection m_bus;
    bool m_reduce = false;
};

} // namespace velta
