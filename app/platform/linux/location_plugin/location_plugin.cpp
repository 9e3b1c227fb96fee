/*
 * Turns Qt Positioning's signals into the two callbacks of a position request. The plugin picks a
 * source, the desktop's default or an NMEA log, and wraps it in a finder that owns it. Each
 * request then ends in a valid position, a failure, or silence if the source emits nothing.
 */
#include "platform/linux/location_plugin/location_plugin.h"

#include <QGeoPositionInfoSource>

namespace velta {

namespace {

class QtPositionFinder final : public PositionFinder {
public:
    QtPositionFinder(QGeoPositionInfoSource *source, LocationLibraries::Callbacks callbacks)
        : m_source(source)
    {
        m_source->setPreferredPositioningMethods(QGeoPositionInfoSource::NonSatellitePositioningMethods);
        // The source is its own connection context, as the finder is no QObject. Each lambda holds
        // a copy of the callbacks, and the connections end with the source.
        QObject::connect(m_source.get(), &QGeoPositionInfoSource::positionUpdated, m_source.get(),
                         [callbacks](const QGeoPositionInfo &info) {
                             const QGeoCoordinate c = info.coordinate();
                             // An update without a usable coordinate counts as a failure, but not
                             // as a denied permission.
                             if (c.isValid())
                                 callbacks.located(c.latitude(), c.longitude());
                             else
                                 callbacks.failed(false);
                         });
        QObject::connect(m_source.get(), &QGeoPositionInfoSource::errorOccurred, m_source.get(),
                         [callbacks](QGeoPositionInfoSource::Error error) {
                             // Only AccessError is reported as denied; other errors, a timeout
                             // among them, arrive as false.
                             if (error != QGeoPositionInfoSource::NoError)
                                 callbacks.failed(error == QGeoPositionInfoSource::AccessError);
                         });
    }

    void request(int timeoutMs) override { m_source->requestUpdate(timeoutMs); }

private:
    std::unique_ptr<QGeoPositionInfoSource> m_source;
};

} // namespace

std::unique_ptr<PositionFinder> LocationPlugin::positionFinder(const QString &nmeaFile, Callbacks callbacks)
{
    QGeoPositionInfoSource *source =
        nmeaFile.isEmpty()
            ? QGeoPositionInfoSource::createDefaultSource(nullptr)
            : QGeoPositionInfoSource::createSource(QStringLiteral("nmea"), {{QStringLiteral("nmea.source"), nmeaFile}}, nullptr);
    // Qt gives null when no suitable positioning backend exists.
    if (!source)
        return nullptr;
    return std::make_unique<QtPositionFinder>(source, std::move(callbacks));
}

} // namespace velta
