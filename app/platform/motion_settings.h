#pragma once

#include <QObject>

namespace velta {

// Whether the desktop asks applications to reduce motion. Until the desktop has
// answered (or when it cannot), motion is on.
class MotionSettings : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool reduceMotion() const = 0;

Q_SIGNALS:
    void reduceMotionChanged(bool reduce);
};

} // namespace velta
