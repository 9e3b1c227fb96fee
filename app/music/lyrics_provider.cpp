#include "music/lyrics_provider.h"

#include "platform/bounded_json.h"
#include "platform/defaults.h"
#include "platform/durable_file.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/io_pool.h"
#include "platform/outside_file.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// A record is one flat object of a dozen keys; a search answer a list of a few dozen
// records. The budgets leave room for fields the service may add.
constexpr JsonBudget recordBudget{4, 4096};
constexpr JsonBudget recordsBudget{5, 65536};

std::optional<Record> decodeRecord(const QByteArray &json)
{
    const auto value = decodeBoundedJson(json, recordBudget);
    if (!value)
        return std::nullopt;
    return recordFrom(*value);
}

std::optional<std::vector<Record>> decodeRecords(const QByteArray &json)
{
    const auto value = decodeBoundedJson(json, recordsBudget);
    if (!value || !value->is_array())
        return std::nullopt;
    std::vector<Record> records;
    for (const auto &item : *value) {
        auto record = recordFrom(item);
        if (!record)
            return std::nullopt;
        records.push_back(std::move(*record));
    }
    return records;
}

// The synced lyrics of the record nearest the track's length, when one is within 5 s;
// the earliest wins a tie. A duration that is not a number matches nothing.
std::optional<std::string> bestLyrics(std::vector<Record> &records, double duration)
{
    Record *best = nullptr;
    double bestDistance = 0;
    for (Record &r : records) {
        if (!r.syncedLyrics || r.syncedLyrics->empty() || r.instrumental.value_or(false))
            continue;
        const double distance = std::abs(r.duration.value_or(0) - duration);
        if (!best || distance < bestDistance) {
            best = &r;
            bestDistance = distance;
        }
    }
    if (best && bestDistance <= 5)
        return std::move(best->syncedLyrics);
    return std::nullopt;
}

} // namespace

LyricsProvider::LyricsProvider(const QString &cacheDir, const QUrl &serviceUrl, int timeoutMs, QObject *parent,
                               int deadlineMs)
    : QObject(parent)
    , m_cacheDir(cacheDir)
    , m_serviceUrl(serviceUrl)
    , m_timeoutMs(timeoutMs)
    , m_deadlineMs(deadlineMs > 0 ? deadlineMs : 2 * timeoutMs)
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
    // Velta writes the entries, but anything may stand in their place (a FIFO, a link to a
    // device): only a regular file of at most the longest text is read.
    const OutsideFile file = OutsideFile::read(path, static_cast<qint64>(Lyrics::maxTextBytes), OutsideFile::Links::refuse);
    if (file.failure == OutsideFile::Failure::tooLarge) {
        // Longer than any lyrics: kept, it would be read again at every start.
        qCWarning(lcLyrics).noquote() << QStringLiteral("Cached lyrics could not be read; the entry is removed: %1").arg(file.error);
        QFile::remove(path);
        return std::nullopt;
    }
    if (!file.ok()) {
        if (file.failure != OutsideFile::Failure::missing)
            qCWarning(lcLyrics).noquote() << QStringLiteral("Cached lyrics skipped: %1").arg(file.error);
        return std::nullopt;
    }
    if (!file.bytes.isEmpty())
        return file.bytes;
    const QDateTime modified = QDateTime::fromMSecsSinceEpoch(file.mtimeNs / 1000000, Qt::UTC);
    if (modified.secsTo(now) > noneLifetimeSeconds)
        return std::nullopt;
    return file.bytes;
}

LyricsProvider::Cached LyricsProvider::loadCache(const QString &path, const QDateTime &now)
{
    Cached result;
    std::optional<QByteArray> cached;
    try {
        cached = readCache(path, now);
        if (!cached)
            return result;
        if (cached->isEmpty()) {
            result.found = true;
            return result;
        }
        result.lyrics = Lyrics::tryFromLrc(std::string_view(cached->constData(), static_cast<std::size_t>(cached->size())));
    } catch (...) {
        result.lyrics.reset();
    }
    if (result.lyrics) {
        result.found = true;
    } else {
        // Kept, it would be parsed again at every start.
        qCWarning(lcLyrics).noquote() << QStringLiteral("Cached lyrics could not be read; the entry is removed");
        QFile::remove(path);
    }
    return result;
}

std::unique_ptr<HttpTransfer> LyricsProvider::get(const QString &path, const QList<std::pair<QString, QString>> &query,
                                                  std::function<void(HttpAnswer)> done)
{
    HttpRequest request;
    request.url = m_serviceUrl;
    request.url.setPath(request.url.path() + QStringLiteral("/api/") + path);
    // Every reserved character is percent-encoded: a "+" in a title is not a space.
    QStringList items;
    for (const auto &[name, value] : query)
        items << name + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(value));
    request.url.setQuery(items.join(u'&'), QUrl::StrictMode);
    request.headers = {{QByteArrayLiteral("User-Agent"), QByteArrayLiteral("Velta/0.1")}};
    // A server that keeps trickling ends at the deadline all the same, so the search still
    // has its turn.
    request.idleTimeoutMs = m_timeoutMs;
    request.deadlineMs = m_deadlineMs;
    // Past the cap the transfer ends at once: nothing of a huge answer is kept.
    request.maxBodyBytes = maxAnswerBytes;
    return Platform::httpGet(request, std::move(done));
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

LyricsLookup::~LyricsLookup() = default;

void LyricsLookup::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    m_done = nullptr;
    m_transfer.reset();
    deleteLater();
}

void LyricsLookup::begin()
{
    if (m_cancelled)
        return;
    // The cache read and the parse happen on a worker; the lookup goes on on the main thread.
    onWorker<LyricsProvider::Cached>([path = m_path] { return LyricsProvider::loadCache(path, QDateTime::currentDateTimeUtc()); },
                                     [this](LyricsProvider::Cached cached) {
                                         if (!cached.found)
                                             return askGet();
                                         if (m_done)
                                             m_done(std::move(cached.lyrics));
                                         deleteLater();
                                     });
}

template <typename T>
void LyricsLookup::onWorker(std::function<T()> work, std::function<void(T)> then)
{
    // Its own kind: reads of a cache on a hung network home hold back only lookups.
    IoPool::shared().start([self = QPointer(this), work = std::move(work), then = std::move(then)] {
        T value{};
        try {
            value = work();
        } catch (const std::exception &e) {
            qCWarning(lcLyrics).noquote() << QStringLiteral("Lyrics work failed: %1").arg(QString::fromUtf8(e.what()));
            value = T{};
        } catch (...) {
            qCWarning(lcLyrics).noquote() << QStringLiteral("Lyrics work failed");
            value = T{};
        }
        // The value moves to the main thread in a shared box: the queued call may be copied.
        auto box = std::make_shared<T>(std::move(value));
        QMetaObject::invokeMethod(
            qApp, [self, box, then] {
                if (!self || self->m_cancelled)
                    return;
                then(std::move(*box));
            },
            Qt::QueuedConnection);
    }, "lyrics");
}

void LyricsLookup::request(const QString &path, const QList<std::pair<QString, QString>> &query,
                           std::function<void(Outcome, const QByteArray &)> then)
{
    m_transfer = m_provider.get(path, query, [this, path, then = std::move(then)](HttpAnswer answer) {
        m_transfer.reset();
        if (answer.failure == HttpAnswer::Failure::tooLarge) {
            // Counts as an answer without lyrics.
            logFailure(path, answer.error);
            then(Outcome::tooLarge, {});
        } else if (answer.failure != HttpAnswer::Failure::none) {
            // Also after a head came: a body cut short or ended by the deadline is no answer.
            logFailure(path, answer.error);
            then(Outcome::failed, {});
        } else if (answer.status == 200) {
            then(Outcome::answered, answer.body);
        } else {
            then(answer.status == 404 ? Outcome::notFound : Outcome::failed, {});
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
        if (outcome != Outcome::answered)
            return askSearch();
        // A large answer takes a while to decode: not on the main thread.
        onWorker<std::optional<Record>>([body] { return decodeRecord(body); }, [this](std::optional<Record> record) {
            if (!record)
                logFailure(QStringLiteral("get"), QStringLiteral("the answer is not a lyrics record"));
            else if (record->syncedLyrics && !record->syncedLyrics->empty())
                return finish(std::move(record->syncedLyrics), true);
            askSearch();
        });
    });
}

void LyricsLookup::askSearch()
{
    const QList<std::pair<QString, QString>> query{{QStringLiteral("track_name"), m_title},
                                                   {QStringLiteral("artist_name"), m_artist}};
    request(QStringLiteral("search"), query, [this](Outcome outcome, const QByteArray &body) {
        if (outcome == Outcome::tooLarge)
            return finish(std::nullopt, true);
        if (outcome != Outcome::answered)
            return finish(std::nullopt, false);
        onWorker<std::optional<std::vector<Record>>>([body] { return decodeRecords(body); },
                                                     [this](std::optional<std::vector<Record>> records) {
                                                         if (!records) {
                                                             logFailure(QStringLiteral("search"),
                                                                        QStringLiteral("the answer is not a list of lyrics records"));
                                                             return finish(std::nullopt, false);
                                                         }
                                                         finish(bestLyrics(*records, m_duration), true);
                                                     });
    });
}

void LyricsLookup::finish(std::optional<std::string> text, bool serviceAnswered)
{
    if (m_cancelled)
        return;
    // Parsed and written on a worker; the answer comes back to the main thread.
    auto shared = std::make_shared<std::optional<std::string>>(std::move(text));
    onWorker<std::optional<Lyrics>>(
        [path = m_path, shared, serviceAnswered] {
            const std::optional<std::string> &fetched = *shared;
            std::optional<Lyrics> parsed;
            if (fetched)
                parsed = Lyrics::tryFromLrc(*fetched);
            if (fetched || serviceAnswered) {
                // Text past the parser's limits is kept as a known "none", never cached to
                // be refused again at every start. A write that fails leaves no entry.
                const QByteArrayView bytes =
                    parsed ? QByteArrayView(fetched->data(), qsizetype(fetched->size())) : QByteArrayView();
                if (const DurableFile::Result written = DurableFile::write(path, bytes); !written.ok())
                    qCWarning(lcLyrics).noquote() << "cannot cache lyrics in" << path << "-" << written.message;
            }
            if (parsed && parsed->isEmpty())
                parsed.reset();
            return parsed;
        },
        [this](std::optional<Lyrics> result) {
            if (m_done)
                m_done(std::move(result));
            deleteLater();
        });
}

} // namespace velta
