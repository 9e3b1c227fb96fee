/*
 * Plays a chosen HTTP misbehaviour over raw non-blocking sockets. An acceptor thread polls the
 * listener and gives each connection a thread, which reads one request head, records its path,
 * asks the handler for a Behaviour and acts it out until the client leaves, a wait runs out or the
 * server stops. Every loop on a socket waits in polls of at most 50 ms and checks m_stop, which is
 * what lets the destructor join the threads. m_lock guards the request list and the thread list;
 * the counters are atomics.
 */
#include "hostile_http_server.h"

#include <QUrl>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>

namespace velta::test {

namespace {

// 256 MB of zeros as gzip, made once.
const QByteArray &gzipOfZeros()
{
    static const QByteArray compressed = [] {
        QByteArray out;
        z_stream stream{};
        // Window bits 15 plus 16 make zlib write a gzip wrapper instead of its own.
        deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
        const QByteArray zeros(1 << 20, '\0');
        QByteArray chunk(1 << 16, Qt::Uninitialized);
        // Rounds 0 to 255 feed 1 MB each, 256 MB in all; round 256 feeds nothing and only finishes
        // the stream.
        for (int i = 0; i <= 256; ++i) {
            const bool last = i == 256;
            stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
            stream.avail_in = last ? 0 : uInt(zeros.size());
            // A completely filled chunk means deflate may hold more output, so it is called again
            // until it leaves room.
            do {
                stream.next_out = reinterpret_cast<Bytef *>(chunk.data());
                stream.avail_out = uInt(chunk.size());
                deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
                out.append(chunk.constData(), chunk.size() - qsizetype(stream.avail_out));
            } while (stream.avail_out == 0);
        }
        deflateEnd(&stream);
        return out;
    }();
    return compressed;
}

// The caller supplies every header, including the length: status 302 with one Location pair gives
// the status line, that header and the blank line.
QByteArray head(int status, const QList<std::pair<QByteArray, QByteArray>> &headers)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
    for (const auto &[name, value] : headers)
        out += name + ": " + value + "\r\n";
    return out + "\r\n";
}

} // namespace

// Any failure returns with m_listener still -1 and no thread started, so isListening() is false
// and the destructor has nothing to join.
HostileHttpServer::HostileHttpServer(Handler handler)
    : m_handler(std::move(handler))
{
    // Non-blocking, because a client can vanish between poll() and accept4(), and a blocked accept
    // would never see m_stop.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left 0, so the kernel picks a free one and getsockname() reads it back.
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return;
    }
    m_listener = listener;
    m_port = ntohs(address.sin_port);
    // Made before any client waits for it.
    gzipOfZeros();
    // Started last, since the loop uses m_listener as soon as it runs.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

HostileHttpServer::~HostileHttpServer()
{
    // The acceptor is joined before the connection threads, so no new thread can be added once the
    // list is taken.
    m_stop = true;
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::vector<std::thread> threads;
    {
        // Swapped out under the lock but joined outside it: serve() takes m_lock to record its
        // request, and joining while holding it could deadlock.
        std::lock_guard guard(m_lock);
        threads.swap(m_threads);
    }
    for (std::thread &thread : threads)
        thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

QString HostileHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QStringList HostileHttpServer::requests() const
{
    std::lock_guard guard(m_lock);
    return m_requests;
}

int HostileHttpServer::requestsTo(const QString &path) const
{
    std::lock_guard guard(m_lock);
    return int(m_requests.count(path));
}

QByteArray HostileHttpServer::deepJson(qsizetype bytes)
{
    return QByteArray(bytes, '[');
}

void HostileHttpServer::acceptLoop()
{
    while (!m_stop) {
        pollfd waiting{m_listener, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        // Accepted sockets do not inherit the listener's flags on Linux, so non-blocking mode is
        // asked for again.
        const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0)
            continue;
        // Raised before the thread exists, so the connection counts as open from its acceptance;
        // the thread lowers it after closing the socket.
        ++m_open;
        std::lock_guard guard(m_lock);
        m_threads.emplace_back([this, socket] {
            serve(socket);
            ::close(socket);
            --m_open;
        });
    }
}

// Returns true once all bytes are handed to the kernel, false when the client has gone or the
// server is stopping. `body` decides whether they count in m_sent.
bool HostileHttpServer::sendAll(int socket, const char *data, qsizetype size, bool body)
{
    while (size > 0) {
        if (m_stop)
            return false;
        pollfd writable{socket, POLLOUT, 0};
        if (::poll(&writable, 1, 50) <= 0)
            continue;
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the
        // test process.
        const ssize_t sent = ::send(socket, data, std::size_t(size), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return false; // the client went
        }
        if (body)
            m_sent += sent;
        data += sent;
        size -= sent;
    }
    return true;
}

// Doubles as a delay and a check for departure: false means the client stayed for the whole `ms`,
// true that it closed or the server is stopping.
bool HostileHttpServer::waitGone(int socket, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_stop && std::chrono::steady_clock::now() < end) {
        pollfd readable{socket, POLLIN, 0};
        if (::poll(&readable, 1, 20) <= 0)
            continue;
        // Input is read and dropped; left unread, it would make poll() return at once each time
        // and hide the end of the stream behind it.
        char scrap[4096];
        const ssize_t got = ::recv(socket, scrap, sizeof scrap, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return m_stop;
}

void HostileHttpServer::serve(int socket)
{
    // One request per connection, then the connection ends.
    QByteArray request;
    // Only the head is awaited; a request body is not. The size is checked before each read of up
    // to 4096 bytes, so the buffer stays below 70000.
    while (!request.contains("\r\n\r\n")) {
        if (m_stop || request.size() > 65536)
            return;
        pollfd readable{socket, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return;
        if (got > 0)
            request.append(buffer, got);
    }
    // "GET /a?x=1 HTTP/1.1" gives the target "/a?x=1" and the path "/a"; a line without a second
    // word gives an empty target.
    const QByteArray target = request.left(request.indexOf("\r\n")).split(' ').value(1);
    const QString path = QUrl(QString::fromUtf8(target)).path();
    {
        std::lock_guard guard(m_lock);
        m_requests << path;
    }
    // Called without the lock, possibly on several threads at once, so the handler must guard any
    // state it shares.
    const Behaviour behaviour = m_handler(path);
    QList<std::pair<QByteArray, QByteArray>> headers = behaviour.headers;
    switch (behaviour.kind) {
    case Kind::answer: {
        headers << std::pair{QByteArray("Content-Length"), QByteArray::number(behaviour.body.size())}
                << std::pair{QByteArray("Connection"), QByteArray("close")};
        const QByteArray out = head(behaviour.status, headers);
        if (sendAll(socket, out.constData(), out.size(), false))
            sendAll(socket, behaviour.body.constData(), behaviour.body.size());
        // Leaves the client up to 2 s to close first; until then the connection still shows in
        // openConnections().
        waitGone(socket, 2000);
        return;
    }
    case Kind::endless: {
        headers << std::pair{QByteArray("Transfer-Encoding"), QByteArray("chunked")};
        const QByteArray out = head(200, headers);
        if (!sendAll(socket, out.constData(), out.size(), false))
            return;
        // The size line is hexadecimal: 10000 is 65536 bytes, matching the data. The framing
        // counts in bytesSent() too, 65545 for a whole chunk.
        const QByteArray chunk = "10000\r\n" + QByteArray(0x10000, 'x') + "\r\n";
        while (sendAll(socket, chunk.constData(), chunk.size())) {
        }
        return;
    }
    case Kind::hugeLength: {
        headers << std::pair{QByteArray("Content-Length"), QByteArray("2000000000")};
        const QByteArray out = head(200, headers);
        if (!sendAll(socket, out.constData(), out.size(), false))
            return;
        const QByteArray chunk(0x10000, 'x');
        // The announced length does not end this loop; only the client leaving or the server
        // stopping does.
        while (sendAll(socket, chunk.constData(), chunk.size())) {
        }
        return;
    }
    case Kind::trickle: {
        headers << std::pair{QByteArray("Content-Length"), QByteArray::number(behaviour.body.size())};
        const QByteArray out = head(200, headers);
        if (!sendAll(socket, out.constData(), out.size(), false))
            return;
        for (qsizetype i = 0; i < behaviour.body.size(); ++i) {
            // The wait is the pause between bytes: a body of 10 at 200 ms takes about 2 s, and a
            // client that leaves ends it early.
            if (!sendAll(socket, behaviour.body.constData() + i, 1) || waitGone(socket, behaviour.trickleMs))
                return;
        }
        waitGone(socket, 2000);
        return;
    }
    case Kind::silent:
        waitGone(socket, 600000);
        return;
    case Kind::gzipBomb: {
        const QByteArray &bomb = gzipOfZeros();
        // The length is that of the compressed bytes, as they travel.
        headers << std::pair{QByteArray("Content-Encoding"), QByteArray("gzip")}
                << std::pair{QByteArray("Content-Length"), QByteArray::number(bomb.size())}
                << std::pair{QByteArray("Connection"), QByteArray("close")};
        const QByteArray out = head(200, headers);
        if (sendAll(socket, out.constData(), out.size(), false))
            sendAll(socket, bomb.constData(), bomb.size());
        waitGone(socket, 2000);
        return;
    }
    case Kind::redirectLoop:
    case Kind::redirectToFile: {
        // The loop sends back the target as received, query included, so each round asks for the
        // same thing.
        headers << std::pair{QByteArray("Location"), behaviour.kind == Kind::redirectLoop ? target : QByteArray("file:///etc/passwd")}
                << std::pair{QByteArray("Content-Length"), QByteArray("0")}
                << std::pair{QByteArray("Connection"), QByteArray("close")};
        const QByteArray out = head(302, headers);
        sendAll(socket, out.constData(), out.size(), false);
        waitGone(socket, 2000);
        return;
    }
    }
}

} // namespace velta::test
