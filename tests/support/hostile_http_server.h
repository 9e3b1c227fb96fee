#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velta::test {

// An HTTP server on 127.0.0.1 that answers the way a broken or hostile service does, on
// threads of its own, so it goes on serving while the client's main thread is busy. The
// handler picks the behaviour for each request's path; it runs on the server's threads.
class HostileHttpServer {
public:
    enum class Kind {
        answer, // `status`, `headers` and `body`, with its length
        endless, // a 200 whose chunked body never ends, as fast as the client takes it
        trickle, // a 200 announcing `body`'s length, one byte of it every `trickleMs`
        silent, // accepts the request and never answers
        hugeLength, // a 200 announcing 2 GB, then bytes as fast as the client takes them
        gzipBomb, // a 200 of 256 KB gzip that inflates to 256 MB of zeros
        redirectLoop, // a 302 back to the same path, every time
        redirectToFile, // a 302 to a file on this machine
    };
    struct Behaviour {
        Behaviour(Kind k = Kind::answer, int s = 200, QByteArray b = {}, QList<std::pair<QByteArray, QByteArray>> h = {},
                  int trickle = 200)
            : kind(k)
            , status(s)
            , body(std::move(b))
            , headers(std::move(h))
            , trickleMs(trickle)
        {
        }
        Kind kind;
        int status;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
        int trickleMs;
    };
    using Handler = std::function<Behaviour(const QString &path)>;

    explicit HostileHttpServer(Handler handler);
    ~HostileHttpServer();
    HostileHttpServer(const HostileHttpServer &) = delete;
    HostileHttpServer &operator=(const HostileHttpServer &) = delete;

    bool isListening() const { return m_listener >= 0; }
    QString baseUrl() const;
    // Paths of the requests received so far, in order.
    QStringList requests() const;
    int requestsTo(const QString &path) const;
    // Connections still open: the client has not closed them.
    int openConnections() const { return m_open.load(); }
    // Body bytes written to all clients so far.
    qint64 bytesSent() const { return m_sent.load(); }

    // `bytes` of "[": a document nested as deep as it is long.
    static QByteArray deepJson(qsizetype bytes);

private:
    void acceptLoop();
    void serve(int socket);
    bool sendAll(int socket, const char *data, qsizetype size, bool body = true);
    bool waitGone(int socket, int ms);

    Handler m_handler;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_open{0};
    std::atomic<qint64> m_sent{0};
    mutable std::mutex m_lock;
    QStringList m_requests;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

} // namespace velta::test
