#pragma once

#include "platform/motion_settings.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace velta {

// Reads the desktop's "enable-animations" setting through the settings portal and
// follows its changes; false there means reduce motion.
class PortalMotionSettings final : public MotionSettings {
    Q_OBJECT
public:
    explicit PortalMotionSettings(QDBusConnection bus, QObject *parent = nullptr);

    bool reduceMotion() const override { return m_reduce; }

private Q_SLOTS:
    void onSettingChanged(const QDBusMessage &message);

private:
    void apply(bool enableAnimations);

    QDBusConnection m_bus;
    bool m_reduce = false;
};

} // namespace velta
