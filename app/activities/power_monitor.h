#pragma once

#include "activities/live_activity.h"
#include "platform/power_source.h"

#include <QObject>
#include <QSet>

#include <functional>
#include <optional>

namespace velta {

// Follows the internal battery and reports a PowerStatus when the adapter is plugged in
// or out, and once each at 20 % and 10 % while discharging; plugging in re-arms both
// warnings. The reading taken at start is never reported. Without a battery, or
// without the service that knows it, nothing is ever reported.
class PowerMonitor : public QObject {
    Q_OBJECT
public:
    // Uses the platform's power source unless one is given (it must outlive the monitor).
    explicit PowerMonitor(PowerSource *source = nullptr, QObject *parent = nullptr);

    void start();
    bool isStarted() const { return m_started; }

    std::function<void(const PowerStatus &)> onChange;

    const std::optional<PowerStatus> &last() const { return m_last; }
    const QSet<int> &warnedLevels() const { return m_warnedLevels; }

    // The battery now, or none.
    std::optional<PowerStatus> read() const;

private:
    void changed();

    PowerSource &m_source;
    std::optional<PowerStatus> m_last;
    QSet<int> m_warnedLevels;
    bool m_started = false;
    bool m_tookStartReading = false;
};

} // namespace velta
