#pragma once

#include <QObject>
#include <QString>

namespace velta {

// Where this computer is, roughly (a kilometre is close enough). Main thread only.
class LocationSource : public QObject {
    Q_OBJECT
public:
    enum class Failure {
        denied, // the user or the system refused to tell
        unavailable, // no location service, no fix, or no answer in time
        missing, // Velta's own location component is not installed
    };
    Q_ENUM(Failure)

    using QObject::QObject;

    static inline const QString missingMessage =
        QStringLiteral("Falta el componente de ubicación de Velta (libvelta-location). Vuelve a instalar Velta.");

    // Asks for one position. Later exactly one of `located` or `failed` follows, at the
    // latest about `timeoutMs` after the request.
    virtual void requestLocation(int timeoutMs) = 0;

Q_SIGNALS:
    void located(double latitude, double longitude);
    void failed(velta::LocationSource::Failure failure);
};

} // namespace velta
