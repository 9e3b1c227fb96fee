/*
 * Answers each location request through one pending flag and one deadline. Whichever comes first,
 * a position, an error or the deadline, clears the flag through finish() and emits a signal;
 * whatever comes later finds the flag cleared and is dropped.
 */
#include "platform/linux/qt_location_source.h"

#include <QGeoPositionInfoSource>

namespace velta {

QtLocationSource::QtLocationSource(QGeoPositionInfoSource *source, QObject *parent)
    : LocationSource(parent)
    , m_source(source)
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (!m_pending)
            return;
        // Cleared before the signal, so a handler may ask again at once without finish() wiping
        // out its new request.
        finish();
        Q_EMIT failed(Failure::unavailable);
    });
    if (!m_source)
        return;
    m_source->setParent(this);
    m_source->setPreferredPositioningMethods(QGeoPositionInfoSource::NonSatellitePositioningMethods);
    connect(m_source, &QGeoPositionInfoSource::positionUpdated, this, [this](const QGeoPositionInfo &info) {
        // A position that comes after the deadline, or that nobody asked for, is ignored.
        if (!m_pending)
            return;
        finish();
        const QGeoCoordinate c = info.coordinate();
        if (c.isValid())
            Q_EMIT located(c.latitude(), c.longitude());
        else
            Q_EMIT failed(Failure::unavailable);
    });
    connect(m_source, &QGeoPositionInfoSource::errorOccurred, this, [this](QGeoPositionInfoSource::Error error) {
        if (!m_pending || error == QGeoPositionInfoSource::NoError)
            return;
        finish();
        Q_EMIT failed(error == QGeoPositionInfoSource::AccessError ? Failure::denied : Failure::unavailable);
    });
}

QtLocationSource::~QtLocationSource() = default;

void QtLocationSource::requestLocation(int timeoutMs)
{
    m_pending = true;
    // One second beyond the source's own limit, so that its answer normally wins: a request of
    // 10000 ms is given up here at 11000 ms.
    m_deadline.start(timeoutMs + 1000);
    if (!m_source) {
        // Queued, so the failure arrives after requestLocation() has returned, as a real source's
        // answer would.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!m_pending)
                    return;
                finish();
                Q_EMIT failed(Failure::unavailable);
            },
            Qt::QueuedConnection);
        return;
    }
    m_source->requestUpdate(timeoutMs);
}

void QtLocationSource::finish()
{
    m_pending = false;
    m_deadline.stop();
}

} // namespace velta
