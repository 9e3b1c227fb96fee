#pragma once

#include <QObject>
#include <QString>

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
    void reset() {}

    std::function<void()> onLiveChange;
    std::function<void(const QString &)> onFinish;

protected:
    bool m_active = false;
};

} // namespace velta
