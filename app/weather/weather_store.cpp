/*
 * Runs one refresh at a time through a chain of asynchronous steps: position, HTTP request, parse
 * on a worker, published value. refreshIfNeeded() starts it, onLocated() passes the coordinates to
 * fetch(), and answered() hands the body to parse(). m_fetching covers the whole round and
 * m_locating only the wait for a position, while m_lastFetch is stamped on success alone, so a
 * failed round may be repeated at once. An answer is accepted whole or not at all.
 */
#include "weather/weather_store.h"

#include "platform/bounded_json.h"
#include "platform/defaults.h"
#include "platform/http.h"
#include "platform/location_source.h"
#include "platform/log.h"
#include "platform/platform.h"

#include <QUrlQuery>
#include "platform/io_pool.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace velta {

namespace {

std::optional<int> roundedInt(double value)
{
    const double r = std::round(value); // half away from zero
    // Checked before the cast, because converting a double outside int's range is undefined
    // behaviour. NaN and infinity are refused here too.
    if (!std::isfinite(r) || r < double(std::numeric_limits<int>::min()) || r > double(std::numeric_limits<int>::max()))
        return std::nullopt;
    return int(r);
}

// A JSON number that is a whole number fitting an int (3 or 3.0, not 3.5).
std::optional<int> wholeInt(const nlohmann::json &value)
{
    if (!value.is_number())
        return std::nullopt;
    const double d = value.get<double>();
    if (std::trunc(d) != d)
        return std::nullopt;
    return roundedInt(d);
}

} // namespace

// Only marks the store as platform-backed; ensureCollaborators() looks up the location source and
// the address on the first refresh.
WeatherStore::WeatherStore(QObject *parent)
    : QObject(parent)
    , m_platform(true)
    , m_locationTimeout(locationTimeoutMs)
    , m_forecastTimeout(forecastTimeoutMs)
{
}

WeatherStore::WeatherStore(std::unique_ptr<LocationSource> location, const QUrl &serviceUrl, Clock clock,
                           QObject *parent, int locationTimeout, int forecastTimeout)
    : QObject(parent)
    , m_serviceUrl(serviceUrl)
    , m_clock(std::move(clock))
    , m_locationTimeout(locationTimeout)
    , m_forecastTimeout(forecastTimeout)
{
    // m_platform stays false here, so ensureCollaborators() connects the given source and never
    // replaces it or the given address.
    m_location = std::move(location);
    ensureCollaborators();
}

// Defined here and not in the header, where the types held by the unique_ptr members are only
// declared: deleting them needs the full types.
WeatherStore::~WeatherStore() = default;

void WeatherStore::ensureCollaborators()
{
    // Runs until a location source is held, so a later change of the address in the defaults does
    // not reach this store.
    if (m_platform && !m_location) {
        m_location = Platform::locationSource();
        QUrl url(Platform::standardDefaults().string(serviceUrlKey).value_or(defaultServiceUrl));
        // An address that is malformed or has another scheme, such as ftp, gives way to the
        // default one.
        if (!url.isValid() || (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http")))
            url = QUrl(defaultServiceUrl);
        m_serviceUrl = url;
    }
    // Called on each refresh, but the signals must be connected once, or each answer would be
    // handled several times.
    if (!m_connected && m_location) {
        m_connected = true;
        connect(m_location.get(), &LocationSource::located, this, &WeatherStore::onLocated);
        connect(m_location.get(), &LocationSource::failed, this, [this](LocationSource::Failure failure) {
            // A failure that comes when no position is awaited is dropped, so it cannot end a
            // round that is already fetching the forecast.
            if (!m_locating)
                return;
            // Refused access removes the shown weather and a missing component sets the problem;
            // other failures keep the last value. In each case the round ends here.
            m_locating = false;
            if (failure == LocationSource::Failure::denied)
                setWeather(std::nullopt);
            else if (failure == LocationSource::Failure::missing)
                setProblem(LocationSource::missingMessage);
            setFetching(false);
        });
    }
}

void WeatherStore::refreshIfNeeded()
{
    const ContinuousClock::time_point now = m_clock ? m_clock() : ContinuousClock::now();
    // Strictly less: at exactly 1800 seconds a new forecast is asked for.
    if (m_lastFetch && now - *m_lastFetch < std::chrono::seconds(refreshSeconds))
        return;
    if (m_fetching)
        return;
    ensureCollaborators();
    setFetching(true);
    // Set before the request, since onLocated() ignores a position that arrives while this is
    // false.
    m_locating = true;
    m_location->requestLocation(m_locationTimeout);
}

void WeatherStore::onLocated(double latitude, double longitude)
{
    if (!m_locating)
        return;
    // Cleared at once, so a second position in the same round does not start a second transfer.
    m_locating = false;
    fetch(latitude, longitude);
}

void WeatherStore::fetch(double latitude, double longitude)
{
    HttpRequest request;
    request.url = forecastUrl(m_serviceUrl, latitude, longitude);
    // The idle limit only fires when no byte comes; the deadline bounds a server that
    // keeps trickling.
    request.idleTimeoutMs = m_forecastTimeout;
    request.deadlineMs = m_forecastTimeout;
    request.maxBodyBytes = maxBodyBytes;
    m_transfer = Platform::httpGet(request, [this](HttpAnswer answer) { answered(std::move(answer)); });
}

void WeatherStore::answered(HttpAnswer answer)
{
    m_transfer.reset();
    if (answer.failure == HttpAnswer::Failure::timedOut)
        qCInfo(lcApp) << "the forecast did not arrive within" << m_forecastTimeout << "ms";
    if (answer.failure == HttpAnswer::Failure::tooLarge)
        qCInfo(lcApp) << "the forecast answer is larger than" << maxBodyBytes << "bytes; it is dropped";
    if (answer.failure == HttpAnswer::Failure::missing)
        setProblem(answer.error);
    // m_lastFetch is left alone, so the 30-minute wait does not apply after a failure.
    if (answer.failure != HttpAnswer::Failure::none || answer.status != 200) {
        setFetching(false);
        return;
    }
    // Parsed on a worker: a valid but huge answer must not hold the main thread.
    runOnIoPool(this, [body = std::move(answer.body)] { return parse(body); }, [this](std::optional<Weather> parsed) {
        if (parsed) {
            // The age counts from the end of parsing, not from the request.
            m_lastFetch = m_clock ? m_clock() : ContinuousClock::now();
            setWeather(parsed); // no reverse geocoder here: the place stays unknown
        }
        setFetching(false);
    });
}

std::optional<Weather> WeatherStore::parse(const QByteArray &data)
{
    // An answer is one object of a few small objects and one-day lists.
    const std::optional<nlohmann::json> document = decodeBoundedJson(data, {4, 1024});
    if (!document)
        return std::nullopt;
    const nlohmann::json &root = *document;
    // Each key is tested before it is read: on a const json object, operator[] with an absent key
    // is undefined behaviour.
    if (!root.is_object() || !root.contains("current") || !root.contains("daily"))
        return std::nullopt;
    const nlohmann::json &current = root["current"];
    const nlohmann::json &daily = root["daily"];
    if (!current.is_object() || !daily.is_object())
        return std::nullopt;
    for (const char *key : {"temperature_2m", "weather_code", "is_day"}) {
        if (!current.contains(key) || !current[key].is_number())
            return std::nullopt;
    }
    // One entry that is not a number, such as null, discards the whole list. An empty array passes
    // as an empty vector and has to be caught before front().
    auto numbers = [&](const char *key) -> std::optional<std::vector<double>> {
        if (!daily.contains(key) || !daily[key].is_array())
            return std::nullopt;
        std::vector<double> out;
        for (const nlohmann::json &v : daily[key]) {
            if (!v.is_number())
                return std::nullopt;
            out.push_back(v.get<double>());
        }
        return out;
    };
    const auto highs = numbers("temperature_2m_max");
    const auto lows = numbers("temperature_2m_min");
    if (!highs || !lows || highs->empty() || lows->empty())
        return std::nullopt;
    const auto temperature = roundedInt(current["temperature_2m"].get<double>());
    const auto high = roundedInt(highs->front());
    const auto low = roundedInt(lows->front());
    const auto code = wholeInt(current["weather_code"]);
    const auto isDay = wholeInt(current["is_day"]);
    if (!temperature || !high || !low || !code || !isDay)
        return std::nullopt;
    // Past what air on Earth has ever measured, it is not a forecast.
    for (const int degrees : {*temperature, *high, *low}) {
        // Tested after rounding: 70.4 becomes 70 and passes, 70.5 becomes 71 and drops the answer.
        if (degrees < minPlausibleDegrees || degrees > maxPlausibleDegrees)
            return std::nullopt;
    }
    // Any whole number other than 1 reads as night.
    return Weather{*temperature, *high, *low, *code, *isDay == 1, std::nullopt};
}

QString WeatherStore::coordinateText(double value)
{
    // 40.4168 becomes 4042 and then 40.42. A whole value such as 40 prints without a point and
    // gets ".0" below, giving 40.0.
    const double rounded = std::round(value * 100) / 100;
    QString text = QString::number(rounded, 'f', QLocale::FloatingPointShortest);
    if (!text.contains(u'.'))
        text += QStringLiteral(".0");
    return text;
}

QUrl WeatherStore::forecastUrl(const QUrl &base, double latitude, double longitude)
{
    QUrl url = base;
    QString path = url.path();
    // Keeps the joined path free of double slashes: "/api/" and "/api" both give
    // "/api/v1/forecast".
    while (path.endsWith(u'/'))
        path.chop(1);
    url.setPath(path + QStringLiteral("/v1/forecast"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("latitude"), coordinateText(latitude));
    query.addQueryItem(QStringLiteral("longitude"), coordinateText(longitude));
    query.addQueryItem(QStringLiteral("current"), QStringLiteral("temperature_2m,weather_code,is_day"));
    query.addQueryItem(QStringLiteral("daily"), QStringLiteral("temperature_2m_max,temperature_2m_min"));
    query.addQueryItem(QStringLiteral("timezone"), QStringLiteral("auto"));
    query.addQueryItem(QStringLiteral("forecast_days"), QStringLiteral("1"));
    // Replaces any query the base address had.
    url.setQuery(query);
    return url;
}

void WeatherStore::setFetching(bool fetching)
{
    if (m_fetching == fetching)
        return;
    m_fetching = fetching;
    Q_EMIT fetchingChanged();
}

void WeatherStore::setWeather(const std::optional<Weather> &weather)
{
    if (m_weather == weather)
        return;
    m_weather = weather;
    if (weather)
        m_problem.clear();
    Q_EMIT weatherChanged();
}

void WeatherStore::setProblem(const QString &problem)
{
    if (m_problem == problem)
        return;
    m_problem = problem;
    Q_EMIT weatherChanged();
}

} // namespace velta
