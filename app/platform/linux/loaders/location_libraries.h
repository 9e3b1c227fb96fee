#pragma once

#include <QString>
#include <QtPlugin>

#include <functional>
#include <memory>

namespace velta {

// One position source; destroying it stops it.
class PositionFinder {
public:
    virtual ~PositionFinder() = default;
    // Asks for one position; one of the callbacks it was made with follows, or nothing
    // when the service never answers.
    virtual void request(int timeoutMs) = 0;
};

// Qt Positioning, for the weather's rough position: asked for now and then, so it lives
// in a plugin of its own ("location"), loaded at the first request.
class LocationLibraries {
public:
    virtual ~LocationLibraries() = default;

    struct Callbacks {
        std::function<void(double latitude, double longitude)> located;
        std::function<void(bool denied)> failed;
    };
    // The desktop's location service, or the NMEA log `nmeaFile` replayed when it is set;
    // none without either. The callbacks run on the calling thread.
    virtual std::unique_ptr<PositionFinder> positionFinder(const QString &nmeaFile, Callbacks callbacks) = 0;

    // The plugin's libraries; none when it is missing. Slow the first time in a process:
    // call it off the main thread.
    static LocationLibraries *load();
};

} // namespace velta

#define VeltaLocationLibraries_iid "org.velta.LocationLibraries/1"
Q_DECLARE_INTERFACE(velta::LocationLibraries, VeltaLocationLibraries_iid)
