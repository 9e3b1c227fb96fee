/*
 * Answers HTTP on the event loop of the thread it lives in, so a test that blocks that thread gets
 * no reply. Each connection collects bytes in its own buffer until a whole request is there; the
 * request is then recorded, passed to the handler, answered and the connection closed.
 */
#include "http_server.h"

#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

namespace velta::test {

QString HttpServer::Request::path() const
{
    return QUrl(QString::fromUtf8(target)).path();
}

QString HttpServer::Request::query(const QString &name) const
{
    return QUrlQuery(QUrl(QString::fromUtf8(target))).queryItemValue(name, QUrl::FullyDecoded);
}

HttpServer::HttpServer(Handler handler, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
{
    connect(&m_server, &QTcpServer::newConnection, this, &HttpServer::onConnection);
    // Port 0 lets the system choose a free one, which port() reports.
    m_server.listen(QHostAddress::LocalHost, 0);
}

QString HttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void HttpServer::onConnection()
{
    // One signal can stand for several waiting connections, so all are taken.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // Shared with the lambda, which keeps it alive between reads.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // A request may come in pieces; nothing is consumed until it is complete, and each
            // read parses from the start.
            qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return;
            Request request;
            QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
            QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                // Only the first colon splits, so "Host: a:80" keeps the value "a:80".
                qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            qsizetype length = request.headers.value("content-length", "0").toLongLong();
            // With the head ending at 100 and a length of 20, it waits for 124 bytes.
            if (buffer->size() < headerEnd + 4 + length)
                return;
            request.body = buffer->mid(headerEnd + 4, length);
            buffer->clear();
            // Recorded before the handler runs, so hanging requests are listed too.
            m_requests.append(request);

            Response response = m_handler(request);
            if (response.hang)
                return;
            QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " X\r\n";
            for (const auto &[name, value] : std::as_const(response.headers))
                out += name + ": " + value + "\r\n";
            // A body of 10 with shortBy 5 announces 15, then closes.
            out += "Content-Length: " + QByteArray::number(response.body.size() + response.shortBy) + "\r\nConnection: close\r\n\r\n";
            out += response.body;
            socket->write(out);
            // Sent before anything else runs, so a test can act while the answer is in
            // the client's hands but not yet reported by it.
            socket->flush();
            socket->disconnectFromHost();
        });
    }
}

} // namespace velta::test
