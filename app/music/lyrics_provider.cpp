#include "music/lyrics_provider.h"

#include "platform/defaults.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>
#include <QThreadPool>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <cmath>

namespace velta {

namespace {

// The part of a service answer that is used; all three keys may be missing or null.
struct Record {
    std::optional<double> duration;
    std::optional<bool> instrumental;
    std::optional<std::string> syncedLyrics;
};

void logFailure(const QString &path, const QString &error)
{
    qCWarning(lcLyrics).noquote() << QStringLiteral("LRCLIB %1 failed: %2").arg(path, error);
}

template <typename T>
bool readOptional(const nlohmann::json &object, const char *key, std::optional<T> &out)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if constexpr (std::is_same_v<T, double>) {
        if (!it->is_number())
            return false;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean())
            return false;
    } else {
        if (!it->is_string())
            return false;
    }
    out = it->get<T>();
    return true;
}

// Any key of the wrong type fails the whole answer.
std::optional<Record> recordFrom(const nlohmann::json &value)
{
    if (!value.is_object())
        return std::nullopt;
    Record record;
    if (!readOptional(value, "duration", record.duration) || !readOptional(value, "instrumental", record.instrumental)
        || !readOptional(value, "syncedLyrics", record.syncedLyrics))
        return std::nullopt;
    return record;
}

std::optional<Record> decodeRecord(const QByteArray &json)
{
    return recordFrom(nlohmann::json::parse(json.constData(), json.constData() + json.size(), nullptr, false));
}

std::optional<std::vector<Record>> decodeRecords(const QByteArray &json)
{
    const auto value = nlohmann::json::parse(json.constData(), json.constData() + json.size(), nullptr, false);
    if (!value.is_array())
        return std::nullopt;
    std::vector<Record> records;
    for (const auto &item : value) {
        auto record = recordFrom(item);
        if (!record)
            return std::nullopt;
        records.push_back(std::move(*record));
    }
    return records;
}

} // namespace

LyricsProvider::LyricsProvider(const QString &cacheDir, const QUrl &serviceUrl, int timeoutMs, QObject *parent)
    : QObject(parent)
    , m_cacheDir(cacheDir)
    , m_serviceUrl(serviceUrl)
    , m_timeoutMs(timeoutMs)
    , m_network(new QNetworkAccessManager(this))
{
    QDir().mkpath(m_cacheDir); // failure shows later as writes that do not happen
}

LyricsProvider::~LyricsProvider() = default;

LyricsProvider &LyricsProvider::shared()
{
    static LyricsProvider *provider = [] {
        QUrl url(Platform::standardDefaults().string(serviceUrlKey).value_or(defaultServiceUrl));
        if (!url.isValid() || (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http")))
            url = QUrl(defaultServiceUrl);
        return new LyricsProvider(Paths::caches() + QStringLiteral("/com.orvid.velta/lyrics"), url);
    }();
    return *provider;
}

std::optional<qint64> LyricsProvider::wholeSeconds(double duration)
{
    if (!std::isfinite(duration) || std::abs(duration) > 1e15)
        return std::nullopt;
    return static_cast<qint64>(std::llround(duration));
}

QString LyricsProvider::cacheKey(const QString &title, const QString &artist, const QString &album, double duration)
{
    const auto seconds = wholeSeconds(duration);
    return QStringList{title, artist, album, seconds ? QString::number(*seconds) : QString()}
        .join(u'|')
        .toLower();
}

QString LyricsProvider::fileName(const QString &key)
{
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex())
        + QStringLiteral(".lrc");
}

std::optional<QByteArray> LyricsProvider::readCache(const QString &path, const QDateTime &now)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    if (!text.isEmpty())
        return text;
    const QDateTime modified = QFileInfo(path).lastModified();
    if (modified.isValid() && modified.secsTo(now) > noneLifetimeSeconds)
        return std::nullopt;
    return text;
}

QNetworkReply *LyricsProvider::get(const QString &path, const QList<std::pair<QString, QString>> &query)
{
    QUrl url = m_serviceUrl;
    url.setPath(url.path() + QStringLiteral("/api/") + path);
    // Every reserved character is percent-encoded: a "+" in a title is not a space.
    QStringList items;
    for (const auto &[name, value] : query)
        items << name + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(value));
    url.setQuery(items.join(u'&'), QUrl::StrictMode);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Velta/0.1"));
    request.setTransferTimeout(m_timeoutMs);
    return m_network->get(request);
}

LyricsLookup *LyricsProvider::lyrics(const QString &title, const QString &artist, const QString &album, double duration,
                                     Completion done)
{
    auto *lookup = new LyricsLookup(*this, title, artist, album, duration, std::move(done));
    QTimer::singleShot(0, lookup, &LyricsLookup::begin);
    return lookup;
}

LyricsLookup::LyricsLookup(LyricsProvider &provider, QString title, QString artist, QString album, double duration,
                           LyricsProvider::Completion done)
    : QObject(&provider)
    , m_provider(provider)
    , m_title(std::move(title))
    , m_artist(std::move(artist))
    , m_album(std::move(album))
    , m_duration(duration)
    , m_done(std::move(done))
{
    m_path = m_provider.m_cacheDir + u'/'
        + LyricsProvider::fileName(LyricsProvider::cacheKey(m_title, m_artist, m_album, m_duration));
}

void LyricsLookup::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    m_done = nullptr;
    // The reply is deleted, never aborted: the network thread may already have queued a
    // failure for it (one the reply cannot show yet), and an abort before that failure
    // arrives gives the reply a second error, which Qt reports as a fault. Deleting it ends
    // the transfer just the same, without an error of its own.
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->deleteLater();
    }
    deleteLater();
}

void LyricsLookup::begin()
{
    if (m_cancelled)
        return;
    // The cache read and the parse happen on a worker; the lookup goes on on the main thread.
    QThreadPool::globalInstance()->start([self = QPointer(this), path = m_path] {
        const std::optional<QByteArray> cached = LyricsProvider::readCache(path, QDateTime::currentDateTimeUtc());
        std::optional<Lyrics> parsed;
        if (cached && !cached->isEmpty())
            parsed = Lyrics::fromLrc(std::string_view(cached->constData(), static_cast<std::size_t>(cached->size())));
        QMetaObject::invokeMethod(
            qApp, [self, found = cached.has_value(), parsed = std::move(parsed)]() mutable {
                if (!self || self->m_cancelled)
                    return;
                if (!found)
                    return self->askGet();
                if (self->m_done)
                    self->m_done(std::move(parsed));
                self->deleteLater();
            },
            Qt::QueuedConnection);
    });
}

void LyricsLookup::request(const QString &path, const QList<std::pair<QString, QString>> &query,
                           std::function<void(Outcome, const QByteArray &)> then)
{
    QNetworkReply *reply = m_provider.get(path, query);
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply, path, then = std::move(then)] {
        reply->deleteLater();
        m_reply = nullptr;
        if (m_cancelled)
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError && status == 0) {
            // Our own cancellation returned above, so a cancelled transfer is the time limit.
            logFailure(path, reply->error() == QNetworkReply::OperationCanceledError
                                 ? QStringLiteral("no answer within the time limit")
                                 : reply->errorString());
            then(Outcome::failed, {});
        } else if (status == 200) {
            then(Outcome::answered, reply->readAll());
        } else {
            then(status == 404 ? Outcome::notFound : Outcome::failed, {});
        }
    });
}

void LyricsLookup::askGet()
{
    QList<std::pair<QString, QString>> query{{QStringLiteral("track_name"), m_title},
                                             {QStringLiteral("artist_name"), m_artist},
                                             {QStringLiteral("album_name"), m_album}};
    if (auto seconds = LyricsProvider::wholeSeconds(m_duration))
        query.append({QStringLiteral("duration"), QString::number(*seconds)});
    request(QStringLiteral("get"), query, [this](Outcome outcome, const QByteArray &body) {
        if (outcome == Outcome::answered) {
            const auto record = decodeRecord(body);
            if (!record)
                logFailure(QStringLiteral("get"), QStringLiteral("the answer is not a lyrics record"));
            else if (record->syncedLyrics && !record->syncedLyrics->empty())
                return finish(record->syncedLyrics, true);
        }
        askSearch();
    });
}

void LyricsLookup::askSearch()
{
    const QList<std::pair<QString, QString>> query{{QStringLiteral("track_name"), m_title},
                                                   {QStringLiteral("artist_name"), m_artist}};
    request(QStringLiteral("search"), query, [this](Outcome outcome, const QByteArray &body) {
        if (outcome != Outcome::answered)
            return finish(std::nullopt, false);
        const auto records = decodeRecords(body);
        if (!records) {
            logFailure(QStringLiteral("search"), QStringLiteral("the answer is not a list of lyrics records"));
            return finish(std::nullopt, false);
        }
        const Record *best = nullptr;
        double bestDistance = 0;
        for (const Record &r : *records) {
            if (!r.syncedLyrics || r.syncedLyrics->empty() || r.instrumental.value_or(false))
                continue;
            const double distance = std::abs(r.duration.value_or(0) - m_duration);
            if (!best || distance < bestDistance) {
                best = &r;
                bestDistance = distance;
            }
        }
        // A duration that is not a number matches nothing.
        if (best && bestDistance <= 5)
            return finish(best->syncedLyrics, true);
        finish(std::nullopt, true);
    });
}

void LyricsLookup::finish(std::optional<std::string> text, bool serviceAnswered)
{
    if (m_cancelled)
        return;
    // Written and parsed on a worker; the answer comes back to the main thread.
    QThreadPool::globalInstance()->start([self = QPointer(this), path = m_path, text = std::move(text), serviceAnswered] {
        if (text || serviceAnswered) {
            QSaveFile file(path);
            if (file.open(QIODevice::WriteOnly)) {
                if (text)
                    file.write(text->data(), static_cast<qint64>(text->size()));
                file.commit();
            }
        }
        std::optional<Lyrics> result;
        if (text) {
            Lyrics parsed = Lyrics::fromLrc(*text);
            if (!parsed.isEmpty())
                result = std::move(parsed);
        }
        QMetaObject::invokeMethod(
            qApp, [self, result = std::move(result)]() mutable {
                if (!self || self->m_cancelled)
                    return;
                if (self->m_done)
                    self->m_done(std::move(result));
                self->deleteLater();
            },
            Qt::QueuedConnection);
    });
}

} // namespace velta
