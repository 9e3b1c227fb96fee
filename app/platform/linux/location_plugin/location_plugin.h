#pragma once

#include "platform/linux/loaders/location_libraries.h"

#include <QObject>

namespace velta {

// The location plugin's root object: positions from Qt Positioning (GeoClue2 on the
// desktop).
class LocationPlugin final : public QObject, public LocationLibraries {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VeltaLocationLibraries_iid)
    Q_INTERFACES(velta::LocationLibraries)
public:
    std::unique_ptr<PositionFinder> positionFinder(const QString &nmeaFile, Callbacks callbacks) override;
};

} // namespace velta
