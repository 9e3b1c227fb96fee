#include "platform/linux/network_plugin/network_plugin.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace velta {

namespace {

class QtHttpTransfer final : public QObject, public HttpTransfer {
public:
    QtHttpTransfer(std::shared_ptr<QNetworkAccessManager> manager, QNetworkReply *reply, qint64 maxBodyBytes,
                   int deadlineMs, std::function<void(HttpAnswer)> done)
        : m_manager(std::move(manager))
        , m_reply(reply)
        , m_maxBodyBytes(maxBodyBytes)
        , m_done(std::move(done))
    {
        connect(reply, &QNetworkReply::metaDataChanged, this, &QtHttpTransfer::take);
        connect(reply, &QNetworkReply::readyRead, this, &QtHttpTransfer::take);
        connect(reply, &QNetworkReply::finished, this, &QtHttpTransfer::finished);
        if (deadlineMs > 0) {
            m_deadline.setSingleShot(true);
            connect(&m_deadline, &QTimer::timeout, this, [this] {
                HttpAnswer answer;
                answer.failure = HttpAnswer::Failure::timedOut;
                answer.status = status();
                answer.error = QStringLiteral("no answer within the time limit");
                deliver(std::move(answer));
            });
            m_deadline.start(deadlineMs);
        }
    }

    ~QtHttpTransfer() override { drop(); }

private:
    // False once the answer was given: the listener may have destroyed this transfer.
    bool take()
    {
        // The head of each answer along a redirect comes here too; only the last one's
        // length and body count.
        const qint64 announced = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (m_maxBodyBytes > 0
            && (announced > m_maxBodyBytes || m_body.size() + m_reply->bytesAvailable() > m_maxBodyBytes)) {
            HttpAnswer answer;
            answer.failure = HttpAnswer::Failure::tooLarge;
            answer.status = status();
            answer.error = QStringLiteral("the answer is larger than %1 bytes").arg(m_maxBodyBytes);
            deliver(std::move(answer));
            return false;
        }
        if (m_reply->isOpen()) // closed after the idle limit ended it
            m_body += m_reply->readAll();
        return true;
    }

    void finished()
    {
        if (!take())
            return;
        HttpAnswer answer;
        answer.status = status();
        const QNetworkReply::NetworkError error = m_reply->error();
        // A 404 or a 500 is an answer all the same: its status tells.
        const bool statusError = (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
            || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
        if (error == QNetworkReply::OperationCanceledError) {
            // Only the idle limit cancels: our own ends delete the reply instead.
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

    // Deleted, never aborted: the network thread may already have queued a failure for the
    // reply, and an abort before it arrives gives the reply a second error, which Qt
    // reports as a fault. Deleting it ends the transfer just the same.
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
        m_body.clear();
        if (auto done = std::exchange(m_done, nullptr))
            done(std::move(answer));
    }

    std::shared_ptr<QNetworkAccessManager> m_manager;
    QNetworkReply *m_reply;
    qint64 m_maxBodyBytes;
    std::function<void(HttpAnswer)> m_done;
    QByteArray m_body;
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
    if (request.idleTimeoutMs > 0)
        networkRequest.setTransferTimeout(request.idleTimeoutMs);
    QNetworkReply *reply = manager->get(networkRequest);
    return std::make_unique<QtHttpTransfer>(std::move(manager), reply, request.maxBodyBytes, request.deadlineMs,
                                            std::move(done));
}

} // namespace velta
