#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <utility>

namespace velta {

// One GET to a web service (Platform::httpGet). Redirects are followed as far as they
// stay as safe (never from https to http).
struct HttpRequest {
    QUrl url;
    QList<std::pair<QByteArray, QByteArray>> headers;
    // Ends the transfer when no byte comes for this long; 0 for none.
    int idleTimeoutMs = 0;
    // Ends the transfer this long after it started, however the bytes come (a server that
    // keeps trickling); 0 for none. Loading the network libraries does not count.
    int deadlineMs = 0;
    // Ends the transfer as soon as the announced length or the bytes received pass this;
    // nothing of the body is kept then.
    qint64 maxBodyBytes = 0;
};

struct HttpAnswer {
    enum class Failure {
        none, // the whole body arrived
        timedOut, // no byte within the idle limit, or not done by the deadline
        tooLarge, // past `maxBodyBytes`
        network, // no connection, a reset, a cut transfer, a TLS or redirect failure
        missing, // Velta's network component is not installed
    };
    Failure failure = Failure::none;
    int status = 0; // the last HTTP status received; 0 when no answer's head came
    QByteArray body; // also what came before a cut or a time-out
    QString error; // for the log; for `missing`, the text to show the user
};

// A transfer under way; destroying it ends it, and then its answer never comes.
class HttpTransfer {
public:
    virtual ~HttpTransfer() = default;
};

} // namespace velta
