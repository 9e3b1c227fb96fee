#pragma once

#include <QObject>

namespace velta {

// The lid effect. Reading the lid-angle sensor is not part of this build, so no sensor
// is ever available and start() reports that, as it does on a machine without one.
class HingeController : public QObject {
    Q_OBJECT
public:
    explicit HingeController(QObject *parent = nullptr);

    bool isAvailable() const { return m_available; }
    bool isRunning() const { return m_running; }
    double fold() const { return m_fold; }
    double restAngle() const { return m_restAngle; }
    double screenHeight() const { return m_screenHeight; }

    void start();

private:
    double m_fold = 0;
    double m_restAngle = 110;
    double m_screenHeight = 0.19;
    bool m_available = false;
    bool m_running = false;
};

} // namespace velta
