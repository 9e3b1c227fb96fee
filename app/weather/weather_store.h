#pragma once

#include <QObject>

namespace velta {

// The weather card's store. Not built yet: it fetches nothing.
class WeatherStore : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
};

} // namespace velta
