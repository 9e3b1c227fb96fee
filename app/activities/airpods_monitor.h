#pragma once

#include "activities/live_activity.h"

#include <QObject>

#include <functional>

namespace velta {

// Headphones on the default output. Not built yet: start() watches nothing, so no
// connection is ever reported.
class AirPodsMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void start() { m_started = true; }
    bool isStarted() const { return m_started; }

    std::function<void(const AirPodsStatus &)> onConnect;

private:
    bool m_started = false;
};

} // namespace velta
