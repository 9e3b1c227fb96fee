#pragma once

#include <QObject>

namespace velta {

// Opens the lyrics stage as a rest screen after idle minutes. Not built yet: start()
// checks nothing.
class RestScreenWatcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void start() { m_started = true; }
    bool isStarted() const { return m_started; }

private:
    bool m_started = false;
};

} // namespace velta
