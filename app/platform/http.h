#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <utility>

namespace velta {

// One GET to a web service (Platform::httpGet). Every request has all of these limits:
// a caller states the ones that fit its answer, and a value of 0 or less takes the
// default. Redirects are followed at most `maxRedirects` times and only as far as they
// stay as safe (never from https to http, never to another scheme).
struct HttpRequest {
    static constexpr int defaultIdleTimeoutMs = 10000;
    static constexpr int defaultDeadlineMs = 30000;
    static constexpr qint64 defaultMaxBodyBytes = 1 << 20;
    static constexpr int maxRedirects = 5;

    QUrl url;
    QList<std::pair<QByteArray, QByteArray>> headers;
    // Ends the transfer when no byte comes for this long.
    int idleTimeoutMs = defaultIdleTimeoutMs;
    // Ends the transfer this long after it started, however the bytes come (a server that
    // keeps trickling). Loading the network libraries does not count.
    int deadlineMs = defaultDeadlineMs;
    // Ends the transfer as soon as the announced length or the bytes received pass this;
    // nothing of the body is kept then. Bytes are taken from the network a bounded buffer
    // at a time, so no more than this and one buffer is ever held.
    qint64 maxBodyBytes = defaultMaxBodyBytes;
};

struct HttpAnswer {
    enum class Failure {
        none, // the whole body arrived
        timedOut, // no byte within the idle limit, or not done by the deadline
        tooLarge, // past `maxBodyBytes`
        network, // no connection, a reset, a cut transfer, a TLS or redirect failure
        missing, // Velta's network component is not installed
        // The service asked to be left alone for a while (a 429, or a 429 or 503 with
        // Retry-After) and that time has not passed: nothing was sent.
        throttled,
    };
    Failure failure = Failure::none;
    int status = 0; // the last HTTP status received; 0 when no answer's head came
    QByteArray body; // also what came before a cut or a time-out
    QString error; // for the log; for `missing`, the text to show the user
    // Body bytes taken from the network, kept or not: past the cap, how far it read.
    qint64 bytesRead = 0;
    // The answer's Retry-After, as sent.
    QByteArray retryAfter;
};

// A transfer under way; destroying it ends it, and then its answer never comes.
class HttpTransfer {
public:
    virtual ~HttpTransfer() = default;
};

} // namespace velta
