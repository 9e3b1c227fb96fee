#include "platform/linux/network_plugin/network_plugin.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

namespace velta {

namespace {

// How far Qt's network thread may read ahead of us: the body is held a buffer at a time,
// so an endless answer costs its cap and one of these, and the main thread takes small
// steps.
constexpr qint64 readBufferBytes = 64 * 1024;

class QtHttpTransfer final : public QObject, public HttpTransfer {
public:
    QtHttpTransfer(std::shared_ptr<QNetworkAccessManager> manager, QNetworkReply *reply, qint64 maxBodyBytes,
                   int deadlineMs, std::function<void(HttpAnswer)> done)
        : m_manager(std::move(manager))
        , m_reply(reply)
        , m_maxBodyBytes(maxBodyBytes)
        , m_done(std::move(done))
    {
        // One byte past the cap is enough to know it was passed.
        reply->setReadBufferSize(std::min(readBufferBytes, maxBodyBytes + 1));
        connect(reply, &QNetworkReply::metaDataChanged, this, &QtHttpTransfer::take);
        connect(reply, &QNetworkReply::readyRead, this, &QtHttpTransfer::take);
        connect(reply, &QNetworkReply::finished, this, &QtHttpTransfer::finished);
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, [this] {
            HttpAnswer answer;
            answer.failure = HttpAnswer::Failure::timedOut;
            answer.status = status();
            answer.error = QStringLiteral("no answer within the time limit");
            answer.bytesRead = m_bytesRead;
            deliver(std::move(answer));
        });
        m_deadline.start(deadlineMs);
    }

    ~QtHttpTransfer() override { drop(); }

private:
    // False once the answer was given: the listener may have destroyed this transfer.
    bool take()
    {
        if (!m_reply->isOpen()) // closed after the idle limit ended it
            return true;
        // The head of each answer along a redirect comes here too; only the last one's
        // length and body count.
        const qint64 announced = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        const qint64 available = m_reply->bytesAvailable();
        if (announced > m_maxBodyBytes || m_body.size() + available > m_maxBodyBytes) {
            HttpAnswer answer;
            answer.failure = HttpAnswer::Failure::tooLarge;
            answer.status = status();
            answer.error = QStringLiteral("the answer is larger than %1 bytes").arg(m_maxBodyBytes);
            answer.bytesRead = m_body.size() + available;
            deliver(std::move(answer));
            return false;
        }
        if (available > 0) {
            // Grown as usual, but never past the cap.
            const qint64 needed = m_body.size() + available;
            if (needed > m_body.capacity())
                m_body.reserve(std::min(m_maxBodyBytes, std::max(needed, 2 * qint64(m_body.capacity()))));
            m_body += m_reply->read(available);
            m_bytesRead = m_body.size();
        }
        return true;
    }

    void finished()
    {
        if (!take())
            return;
        HttpAnswer answer;
        answer.status = status();
        answer.retryAfter = m_reply->rawHeader(QByteArrayLiteral("Retry-After"));
        answer.bytesRead = m_bytesRead;
        const QNetworkReply::NetworkError error = m_reply->error();
        // A 404 or a 500 is an answer all the same: its status tells.
        const bool statusError = (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
            || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
        if (error == QNetworkReply::OperationCanceledError) {
            // Only the idle limit cancels: our own ends abort a reply we no longer listen to.
            answer.failure = HttpAnswer::Failure::timedOut;
            answer.error = QStringLiteral("no answer within the time limit");
        } else if (error != QNetworkReply::NoError && !(statusError && answer.status != 0)) {
            answer.failure = HttpAnswer::Failure::network;
            answer.error = m_reply->errorString();
        }
        answer.body = std::exchange(m_body, {});
        deliver(std::move(answer));
    }

    int status() const { return m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

    // Let go at once and deleted on the next turn of the event loop, which ends the
    // transfer; meanwhile the network thread reads no further than the read buffer.
    // Never aborted: the network thread may already have queued a failure for the reply
    // (a cut transfer, a decompression bomb), and an abort before it arrives gives the
    // reply a second error, which Qt reports as a fault.
    void drop()
    {
        if (QNetworkReply *reply = std::exchange(m_reply, nullptr)) {
            reply->disconnect(this);
            reply->deleteLater();
        }
    }

    // The last thing done: the listener may destroy this transfer.
    void deliver(HttpAnswer answer)
    {
        m_deadline.stop();
        drop();
        m_body = QByteArray();
        if (auto done = std::exchange(m_done, nullptr))
            done(std::move(answer));
    }

    std::shared_ptr<QNetworkAccessManager> m_manager;
    QNetworkReply *m_reply;
    qint64 m_maxBodyBytes;
    std::function<void(HttpAnswer)> m_done;
    QByteArray m_body;
    qint64 m_bytesRead = 0;
    QTimer m_deadline;
};

} // namespace

std::unique_ptr<HttpTransfer> NetworkPlugin::get(const HttpRequest &request, std::function<void(HttpAnswer)> done)
{
    std::shared_ptr<QNetworkAccessManager> manager = m_manager.lock();
    if (!manager) {
        // Deleted later, as a transfer may end inside its reply's signal; the application
        // takes one still waiting for that when it ends.
        manager.reset(new QNetworkAccessManager(QCoreApplication::instance()),
                      [](QNetworkAccessManager *m) { m->deleteLater(); });
        m_manager = manager;
    }
    QNetworkRequest networkRequest(request.url);
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    // Bodies come as sent: Qt inflates a compressed one in its network thread, a whole
    // chunk at a time before the read buffer counts it, and a gzip bomb ends in an error
    // Qt reports twice. Our answers are small; a server that compresses anyway sends bytes
    // no caller can read, within the cap.
    networkRequest.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    networkRequest.setTransferTimeout(request.idleTimeoutMs);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    networkRequest.setMaximumRedirectsAllowed(HttpRequest::maxRedirects);
    // HTTP/2 takes a stream's data in as fast as it comes whatever the read buffer says;
    // HTTP/1.1 stops reading the socket while the buffer is full.
    networkRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QNetworkReply *reply = manager->get(networkRequest);
    return std::make_unique<QtHttpTransfer>(std::move(manager), reply, request.maxBodyBytes, request.deadlineMs,
                                            std::move(done));
}

} // namespace velta
