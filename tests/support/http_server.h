#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <functional>

namespace velta::test {

// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients; it answers each
// request with what the test's handler returns and records what it received.
class HttpServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray target; // path and query, as sent
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        QString path() const;
        QString query(const QString &name) const;
    };
    struct Response {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        bool hang = false; // accept the request and never answer (for timeouts)
        qsizetype shortBy = 0; // announce this many bytes more than the body, then close (a cut transfer)
    };
    using Handler = std::function<Response(const Request &)>;

    explicit HttpServer(Handler handler, QObject *parent = nullptr);

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    QString baseUrl() const;
    const QList<Request> &requests() const { return m_requests; }

private:
    void onConnection();

    Handler m_handler;
    QTcpServer m_server;
    QList<Request> m_requests;
};

} // namespace velta::test
