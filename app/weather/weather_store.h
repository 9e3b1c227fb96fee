#pragma once

#include "platform/continuous_clock.h"
#include "weather/weather.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace velta {

class HttpTransfer;
class LocationSource;
struct HttpAnswer;

// The weather card's model: finds the approximate position once per refresh, asks the
// forecast service for the current conditions and the day's extremes, and publishes
// one `Weather`. After a success nothing is asked again for 30 minutes; a failure
// leaves the last value and lets the next refresh try at once. Refused location
// access clears the value. No place name: there is no reverse geocoder here.
//
// Both the position and the forecast have time limits, so `fetching` always comes
// down. Main thread only.
class WeatherStore : public QObject {
    Q_OBJECT
public:
    // The age of the last forecast is a duration: it is measured on the continuous clock,
    // so a wall clock set back (a wrong RTC corrected) never holds refreshes off.
    using Clock = std::function<ContinuousClock::time_point()>;

    static inline const QString defaultServiceUrl = QStringLiteral("https://api.open-meteo.com");
    // The user-defaults key of the forecast service's base address (scheme and host).
    static inline const QString serviceUrlKey = QStringLiteral("weather.serviceURL");
    static constexpr qint64 refreshSeconds = 1800;
    static constexpr int locationTimeoutMs = 15000;
    // For the whole request, however slowly the bytes come.
    static constexpr int forecastTimeoutMs = 10000;
    // An answer is about 1 KB; anything past this is not a forecast.
    static constexpr qint64 maxBodyBytes = 256 * 1024;
    // Temperatures outside this range make the answer no forecast.
    static constexpr int minPlausibleDegrees = -100;
    static constexpr int maxPlausibleDegrees = 70;

    // Over the platform's location service and the base address in the defaults; both
    // are first touched by the first refresh.
    explicit WeatherStore(QObject *parent = nullptr);
    WeatherStore(std::unique_ptr<LocationSource> location, const QUrl &serviceUrl, Clock clock = {},
                 QObject *parent = nullptr, int locationTimeout = locationTimeoutMs,
                 int forecastTimeout = forecastTimeoutMs);
    ~WeatherStore() override;

    std::optional<Weather> weather() const { return m_weather; }
    // Why no forecast can come, for the card's place: a component of Velta is missing.
    // Told by weatherChanged; empty once a forecast arrived.
    QString problem() const { return m_problem; }
    bool fetching() const { return m_fetching; }
    std::optional<ContinuousClock::time_point> lastFetch() const { return m_lastFetch; }

    // Asks for the position and then the forecast, unless the last success is less than
    // 30 minutes old or a request is already under way. The open island calls it each
    // time it appears without a track. Virtual so tests can count the requests.
    virtual void refreshIfNeeded();

    // A forecast answer; nothing when it does not decode within its budget, a daily list
    // is empty, a number does not fit or a temperature is not plausible.
    static std::optional<Weather> parse(const QByteArray &data);
    static QUrl forecastUrl(const QUrl &base, double latitude, double longitude);
    // Two decimals, half away from zero, in the shortest text that reads back the same.
    static QString coordinateText(double value);

Q_SIGNALS:
    void weatherChanged();
    void fetchingChanged();

private:
    void ensureCollaborators();
    void setFetching(bool fetching);
    void setWeather(const std::optional<Weather> &weather);
    void setProblem(const QString &problem);
    void onLocated(double latitude, double longitude);
    void fetch(double latitude, double longitude);
    void answered(HttpAnswer answer);

    std::unique_ptr<LocationSource> m_location;
    bool m_platform = false;
    QUrl m_serviceUrl;
    Clock m_clock;
    int m_locationTimeout;
    int m_forecastTimeout;
    bool m_connected = false;
    std::unique_ptr<HttpTransfer> m_transfer;

    std::optional<Weather> m_weather;
    QString m_problem;
    std::optional<ContinuousClock::time_point> m_lastFetch;
    bool m_fetching = false;
    bool m_locating = false;
};

} // namespace velta
