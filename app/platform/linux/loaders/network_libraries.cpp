#include "platform/linux/loaders/network_libraries.h"

#include "platform/continuous_clock.h"
#include "platform/platform.h"
#include "platform/io_pool.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

namespace velta {

namespace {

std::atomic<NetworkLibraries *> loadedNetwork{nullptr};

// A request that waits for the plugin to load, then runs through it.
class PendingHttpTransfer final : public QObject, public HttpTransfer {
public:
    PendingHttpTransfer(const HttpRequest &request, std::function<void(HttpAnswer)> done)
        : m_request(request)
        , m_done(std::move(done))
    {
    }

    void start(NetworkLibraries *libraries)
    {
        if (!libraries) {
            HttpAnswer answer;
            answer.failure = HttpAnswer::Failure::missing;
            answer.error = NetworkLibraries::missingMessage();
            if (auto done = std::exchange(m_done, nullptr))
                done(std::move(answer)); // last: the listener may destroy this transfer
            return;
        }
        m_transfer = libraries->get(m_request, std::exchange(m_done, nullptr));
    }

private:
    HttpRequest m_request;
    std::function<void(HttpAnswer)> m_done;
    std::unique_ptr<HttpTransfer> m_transfer;
};

// A request a service asked to wait for: it answers as such, later, without being sent.
class ThrottledHttpTransfer final : public QObject, public HttpTransfer {
public:
    explicit ThrottledHttpTransfer(std::function<void(HttpAnswer)> done)
    {
        QMetaObject::invokeMethod(
            this,
            [done = std::move(done)] {
                HttpAnswer answer;
                answer.failure = HttpAnswer::Failure::throttled;
                answer.error = QStringLiteral("the service asked to wait before asking again");
                done(std::move(answer)); // last: the listener may destroy this transfer
            },
            Qt::QueuedConnection);
    }
};

// The longest wait a service's Retry-After is taken for; a 429 without one waits this.
constexpr std::chrono::seconds longestBackOff{3600};
constexpr std::chrono::seconds tooManyRequestsBackOff{60};

// Until when each service (scheme, host and port) asked to be left alone. Main thread.
QHash<QString, ContinuousClock::time_point> &backOffs()
{
    static QHash<QString, ContinuousClock::time_point> until;
    return until;
}

QString serviceOf(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded);
}

// A Retry-After of seconds or an HTTP date, from `now`; nothing when it reads as neither.
std::optional<std::chrono::seconds> retryAfterDelay(const QByteArray &value, const QDateTime &now)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    bool number = false;
    const qlonglong seconds = text.toLongLong(&number);
    if (number)
        return seconds < 0 ? std::nullopt : std::optional(std::chrono::seconds(std::min<qlonglong>(seconds, longestBackOff.count())));
    QString date = QString::fromLatin1(text);
    if (date.endsWith(QStringLiteral(" GMT")))
        date = date.chopped(4) + QStringLiteral(" +0000");
    const QDateTime when = QDateTime::fromString(date, Qt::RFC2822Date);
    if (!when.isValid())
        return std::nullopt;
    return std::chrono::seconds(std::clamp<qint64>(now.secsTo(when), 0, longestBackOff.count()));
}

// How long an answer asks its service to be left alone.
std::optional<std::chrono::seconds> backOffFor(const HttpAnswer &answer)
{
    if (answer.status != 429 && answer.status != 503)
        return std::nullopt;
    // The wall clock only reads the date the service sent; the wait itself is counted on
    // the continuous clock.
    if (auto delay = retryAfterDelay(answer.retryAfter, QDateTime::currentDateTimeUtc()))
        return delay;
    // A 503 alone is a passing failure; a 429 alone still says "not so often".
    if (answer.status == 429)
        return tooManyRequestsBackOff;
    return std::nullopt;
}

} // namespace

NetworkLibraries *NetworkLibraries::load()
{
    if (NetworkLibraries *libraries = loadedNetwork.load())
        return libraries;
    auto *libraries = qobject_cast<NetworkLibraries *>(Platform::featurePlugin(QStringLiteral("network")));
    loadedNetwork.store(libraries);
    return libraries;
}

QString NetworkLibraries::missingMessage()
{
    return QStringLiteral("Falta el componente de red de Velta (libvelta-network). Vuelve a instalar Velta.");
}

std::unique_ptr<HttpTransfer> Platform::httpGet(const HttpRequest &asked, std::function<void(HttpAnswer)> done)
{
    // Every request has every limit: one the caller left out takes the default.
    HttpRequest request = asked;
    if (request.idleTimeoutMs <= 0)
        request.idleTimeoutMs = HttpRequest::defaultIdleTimeoutMs;
    if (request.deadlineMs <= 0)
        request.deadlineMs = HttpRequest::defaultDeadlineMs;
    if (request.maxBodyBytes <= 0)
        request.maxBodyBytes = HttpRequest::defaultMaxBodyBytes;

    const QString service = serviceOf(request.url);
    if (const auto until = backOffs().constFind(service); until != backOffs().cend()) {
        if (ContinuousClock::now() < *until)
            return std::make_unique<ThrottledHttpTransfer>(std::move(done));
        backOffs().erase(until);
    }
    done = [service, done = std::move(done)](HttpAnswer answer) {
        if (const auto wait = backOffFor(answer))
            backOffs().insert(service, ContinuousClock::now() + *wait);
        done(std::move(answer));
    };

    if (NetworkLibraries *libraries = loadedNetwork.load())
        return libraries->get(request, std::move(done));
    auto transfer = std::make_unique<PendingHttpTransfer>(request, std::move(done));
    IoPool::shared().start([pending = QPointer(transfer.get())] {
        NetworkLibraries *libraries = NetworkLibraries::load();
        if (QCoreApplication *app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app,
                [pending, libraries] {
                    if (pending)
                        pending->start(libraries);
                },
                Qt::QueuedConnection);
        }
    });
    return transfer;
}

} // namespace velta
