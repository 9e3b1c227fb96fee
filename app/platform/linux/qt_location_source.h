#pragma once

#include "platform/location_source.h"

#include <QTimer>

#include <memory>

class QGeoPositionInfoSource;

namespace velta {

// One-shot positions from a Qt Positioning source (GeoClue2 on the desktop). Without a
// source every request fails as unavailable.
class QtLocationSource final : public LocationSource {
    Q_OBJECT
public:
    // Takes `source` (may be null) as its child.
    explicit QtLocationSource(QGeoPositionInfoSource *source, QObject *parent = nullptr);
    ~QtLocationSource() override;

    void requestLocation(int timeoutMs) override;

private:
    void finish();

    QGeoPositionInfoSource *m_source;
    QTimer m_deadline; // some backends never answer; this ends the wait
    bool m_pending = false;
};

} // namespace velta
