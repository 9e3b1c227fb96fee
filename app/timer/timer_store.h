#pragma once

#include "platform/continuous_clock.h"

#include <QObject>
#include <QString>

#include <cmath>
#include <functional>

namespace velta {

// The countdown and pomodoro timer. Not built yet: it never runs, so it is never
// active and reports nothing; its own issue fills it in.
class TimerStore : public QObject {
    Q_OBJECT
public:
    enum class Phase { countdown, work, rest };

    using QObject::QObject;

    bool isActive() const { return m_active; }
    bool isRunning() const { return false; }
    Phase phase() const { return Phase::countdown; }
    double total() const { return 0; }
    double remaining(ContinuousClock::time_point) const { return 0; }
    // "10:00", "0:05", "1:00:00": seconds rounded up.
    static QString format(double seconds)
    {
        const qint64 s = seconds > 0 && seconds < 1e12 ? qint64(std::ceil(seconds)) : 0;
        if (s >= 3600)
            return QStringLiteral("%1:%2:%3").arg(s / 3600).arg(s / 60 % 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
        return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    }
    void reset() {}

    std::function<void()> onLiveChange;
    std::function<void(const QString &)> onFinish;

protected:
    bool m_active = false;
};

} // namespace velta
