#pragma once

#include "platform/location_source.h"

#include <QTimer>

#include <memory>

namespace velta {

class PositionFinder;

// One-shot positions from Qt Positioning (GeoClue2 on the desktop), whose plugin loads on
// a worker at the first request. Without a source every request fails as unavailable,
// without the plugin as missing.
class QtLocationSource final : public LocationSource {
    Q_OBJECT
public:
    // `nmeaFile`, when set, is an NMEA log replayed in place of the desktop's service.
    explicit QtLocationSource(QString nmeaFile, QObject *parent = nullptr);
    ~QtLocationSource() override;

    void requestLocation(int timeoutMs) override;

private:
    void ask(int timeoutMs);
    void fail(Failure failure);
    void finish();

    QString m_nmeaFile;
    std::unique_ptr<PositionFinder> m_finder;
    bool m_missing = false;
    enum class Plugin { notLoaded, loading, loaded } m_plugin = Plugin::notLoaded;
    QTimer m_deadline; // some backends never answer; this ends the wait
    bool m_pending = false;
};

} // namespace velta
