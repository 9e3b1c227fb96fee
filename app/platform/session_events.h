#pragma once

#include <QObject>

namespace velta {

// The desktop telling that the user stepped away from the machine.
class SessionEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void screenLocked();
    void goingToSleep();
    void sessionSwitchedAway();
};

} // namespace velta
