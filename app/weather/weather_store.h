#pragma once

#include <QObject>

namespace velta {

// The weather card's store. Not built yet: it fetches nothing.
class WeatherStore : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Asks for a forecast when the last one is old; the open island calls it each time
    // it appears without a track. Virtual so tests can count the requests.
    virtual void refreshIfNeeded() {}
};

} // namespace velta
