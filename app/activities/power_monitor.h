#pragma once

#include "activities/live_activity.h"

#include <QObject>

#include <functional>

namespace velta {

// The power source and battery. Not built yet: start() watches nothing, so no
// change is ever reported.
class PowerMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void start() { m_started = true; }
    bool isStarted() const { return m_started; }

    std::function<void(const PowerStatus &)> onChange;

private:
    bool m_started = false;
};

} // namespace velta
