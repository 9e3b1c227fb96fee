#pragma once

#include "models/lyrics.h"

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
class LyricsLookup;
struct HttpAnswer;

// Finds a track's synchronised lyrics: first in the cache (one file per track under
// the caches folder, "com.orvid.velta/lyrics"), else from the lyrics service, whose
// answer goes back into the cache. An empty file records that the service answered
// without lyrics; it expires after 7 days. A failed or timed-out request writes
// nothing, so the next lookup asks again.
//
// Lookups may overlap; each writes only its own track's file, whole and atomically.
// Main thread only; the cache is read, parsed and written on a worker and results
// arrive through the event loop.
class LyricsProvider : public QObject {
    Q_OBJECT
public:
    using Completion = std::function<void(std::optional<Lyrics>)>;

    static constexpr qint64 noneLifetimeSeconds = 604800;
    // A service answer past this is dropped unread: a search answer of twenty songs is
    // well under a megabyte.
    static constexpr qint64 maxAnswerBytes = 8 << 20;
    static inline const QString defaultServiceUrl = QStringLiteral("https://lrclib.net");
    // The user-defaults key of the service's base address (scheme and host).
    static inline const QString serviceUrlKey = QStringLiteral("lyrics.serviceURL");

    // A request ends when no byte came for `timeoutMs`, and in any case after `deadlineMs`
    // (twice `timeoutMs` when not given).
    LyricsProvider(const QString &cacheDir, const QUrl &serviceUrl, int timeoutMs = 8000, QObject *parent = nullptr,
                   int deadlineMs = 0);
    ~LyricsProvider() override;

    // The process-wide provider: the caches folder and the base address in the defaults.
    static LyricsProvider &shared();

    // Starts a lookup. `done` runs once, later, on the main thread, unless the lookup is
    // cancelled first; a cancelled lookup writes nothing.
    LyricsLookup *lyrics(const QString &title, const QString &artist, const QString &album, double duration,
                         Completion done);

    QString cacheDir() const { return m_cacheDir; }
    // title|artist|album|whole seconds, lower-cased; the seconds are left out when the
    // duration is not a usable number.
    static QString cacheKey(const QString &title, const QString &artist, const QString &album, double duration);
    // SHA-256 of the key as 64 lower-case hex digits, then ".lrc".
    static QString fileName(const QString &key);
    static std::optional<qint64> wholeSeconds(double duration);

private:
    friend class LyricsLookup;

    // Cached text; nothing when missing, unreadable or an expired empty file. Any thread.
    static std::optional<QByteArray> readCache(const QString &path, const QDateTime &now);
    // The cached lyrics on a worker: nothing when absent; an entry past the parser's
    // limits (or that fails to parse) is removed and counts as absent.
    struct Cached {
        bool found = false;
        std::optional<Lyrics> lyrics;
    };
    static Cached loadCache(const QString &path, const QDateTime &now);
    std::unique_ptr<HttpTransfer> get(const QString &path, const QList<std::pair<QString, QString>> &query,
                                      std::function<void(HttpAnswer)> done);

    QString m_cacheDir;
    QUrl m_serviceUrl;
    int m_timeoutMs;
    int m_deadlineMs;
};

// One running lookup; it deletes itself when finished or cancelled.
class LyricsLookup : public QObject {
    Q_OBJECT
public:
    ~LyricsLookup() override;
    void cancel();

private:
    friend class LyricsProvider;
    enum class Outcome { answered, notFound, failed, tooLarge };

    LyricsLookup(LyricsProvider &provider, QString title, QString artist, QString album, double duration,
                 LyricsProvider::Completion done);
    void begin();
    void askGet();
    void askSearch();
    void finish(std::optional<std::string> text, bool serviceAnswered);
    // Runs `work` on a worker and `then` with its result on the main thread, unless the
    // lookup was cancelled or is gone by then. Nothing `work` throws leaves the worker:
    // it then gives a default value.
    template <typename T>
    void onWorker(std::function<T()> work, std::function<void(T)> then);
    // One GET below the service's /api/; `then` gets the body of a 200 answer.
    void request(const QString &path, const QList<std::pair<QString, QString>> &query,
                 std::function<void(Outcome, const QByteArray &)> then);

    LyricsProvider &m_provider;
    QString m_title, m_artist, m_album;
    double m_duration;
    QString m_path;
    LyricsProvider::Completion m_done;
    std::unique_ptr<HttpTransfer> m_transfer;
    bool m_cancelled = false;
};

} // namespace velta
