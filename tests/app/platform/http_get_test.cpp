#include "platform/http.h"
#include "platform/linux/loaders/network_libraries.h"
#include "platform/linux/qt/qt_location_source.h"
#include "platform/platform.h"

#include "hostile_http_server.h"
#include "http_server.h"
#include "qt_messages.h"
#include "wait.h"

#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include <memory>
#include <optional>

using namespace velta;
using Failure = HttpAnswer::Failure;
using Hostile = test::HostileHttpServer;

namespace {

// Runs one GET through the platform and waits for its answer.
std::optional<HttpAnswer> fetch(const HttpRequest &request, int waitMs = 10000)
{
    std::optional<HttpAnswer> answer;
    std::unique_ptr<HttpTransfer> transfer = Platform::httpGet(request, [&](HttpAnswer a) { answer = std::move(a); });
    test::waitUntil([&] { return answer.has_value(); }, waitMs);
    // The network goes on the event loop after the last transfer: not after the test.
    transfer.reset();
    QTest::qWait(20);
    return answer;
}

HttpRequest get(const QString &url, qint64 maxBodyBytes = 1 << 20, int idleTimeoutMs = 5000)
{
    HttpRequest request;
    request.url = QUrl(url);
    request.maxBodyBytes = maxBodyBytes;
    request.idleTimeoutMs = idleTimeoutMs;
    return request;
}

// Writes `head` then `body` to each client, raw, and keeps the connection open until the
// client goes; tells whether a client went.
class RawServer : public QObject {
public:
    RawServer(QByteArray head, QByteArray body)
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this, head, body] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                m_socket = socket;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head, body] {
                    socket->readAll();
                    socket->write(head);
                    socket->write(body);
                    m_answered = true;
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort()); }
    // More of the body, once the head went.
    void send(const QByteArray &bytes)
    {
        if (m_answered && m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
            m_socket->write(bytes);
    }
    bool connected() const { return m_socket != nullptr; }
    bool clientGone() const { return m_socket && m_socket->state() != QAbstractSocket::ConnectedState; }

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_socket;
    bool m_answered = false;
};

} // namespace

// The answer carries the last status with the whole body; an error status is an answer,
// a cut transfer or no server is a network failure.
TEST(HttpGet, AnswersCarryTheStatusAndTheBodyAndFailuresSayWhich)
{
    test::HttpServer server([](const test::HttpServer::Request &request) {
        if (request.path() == QStringLiteral("/ok"))
            return test::HttpServer::Response{200, "forecast", {}};
        if (request.path() == QStringLiteral("/moved"))
            return test::HttpServer::Response{302, {}, {{"Location", "/ok"}}};
        if (request.path() == QStringLiteral("/error"))
            return test::HttpServer::Response{500, "broken", {}};
        if (request.path() == QStringLiteral("/cut"))
            return test::HttpServer::Response{200, "half", {}, false, 100};
        return test::HttpServer::Response{404, "none", {}};
    });
    ASSERT_TRUE(server.isListening());
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    const QString nobody = QStringLiteral("http://127.0.0.1:%1/").arg(closed.serverPort());
    closed.close();

    const struct {
        QString url;
        Failure failure;
        int status;
        QByteArray body;
    } cases[] = {
        {server.baseUrl() + QStringLiteral("/ok"), Failure::none, 200, "forecast"},
        {server.baseUrl() + QStringLiteral("/moved"), Failure::none, 200, "forecast"},
        {server.baseUrl() + QStringLiteral("/missing"), Failure::none, 404, "none"},
        {server.baseUrl() + QStringLiteral("/error"), Failure::none, 500, "broken"},
        {server.baseUrl() + QStringLiteral("/cut"), Failure::network, 200, "half"},
        {nobody, Failure::network, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        HttpRequest request = get(c.url);
        request.headers = {{"User-Agent", "Velta/0.1"}};
        const std::optional<HttpAnswer> answer = fetch(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->failure, c.failure) << answer->error.toStdString();
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
        EXPECT_EQ(answer->error.isEmpty(), c.failure == Failure::none);
    }
    ASSERT_FALSE(server.requests().isEmpty());
    EXPECT_EQ(server.requests().constFirst().headers.value("user-agent"), QByteArray("Velta/0.1"));
}

// Past the cap, announced or only received, the transfer ends at once: the answer is
// "too large" without a body and the connection is closed, however much the server still
// has to send. Exactly the cap is an answer.
TEST(HttpGet, AnAnswerPastTheCapEndsTheTransfer)
{
    constexpr qint64 cap = 64 * 1024;
    const QByteArray open = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    const struct {
        const char *what;
        QByteArray head;
        QByteArray body;
        Failure failure;
    } cases[] = {
        {"announced", "HTTP/1.1 200 OK\r\nContent-Length: 4000000000\r\n\r\n", QByteArray(1024, 'x'), Failure::tooLarge},
        {"received", open, QByteArray(4 * cap, 'x'), Failure::tooLarge},
        {"received, one byte over", open, QByteArray(cap + 1, 'x'), Failure::tooLarge},
        {"exactly the cap", "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n", QByteArray(cap, 'x'), Failure::none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawServer server(c.head, c.body);
        const std::optional<HttpAnswer> answer = fetch(get(server.url(), cap));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->failure, c.failure) << answer->error.toStdString();
        if (c.failure == Failure::tooLarge) {
            EXPECT_TRUE(answer->body.isEmpty());
            EXPECT_TRUE(test::waitUntil([&] { return server.clientGone(); }, 3000)) << "the connection stays open";
        } else {
            EXPECT_EQ(answer->body.size(), cap);
        }
    }
}

// A server that accepts and never answers ends at the idle limit, one that keeps
// trickling at the deadline; both as a time-out, and the connection is closed.
TEST(HttpGet, ASilentServerEndsAtTheIdleLimitAndATricklingOneAtTheDeadline)
{
    {
        SCOPED_TRACE("silent");
        test::HttpServer server([](const test::HttpServer::Request &) { return test::HttpServer::Response{200, {}, {}, true}; });
        const std::optional<HttpAnswer> answer = fetch(get(server.baseUrl() + QStringLiteral("/"), 1024, 300), 5000);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->failure, Failure::timedOut);
        EXPECT_EQ(answer->status, 0);
    }
    {
        SCOPED_TRACE("trickling");
        RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "x");
        QTimer trickle;
        QObject::connect(&trickle, &QTimer::timeout, [&] { server.send("x"); });
        trickle.start(50);
        HttpRequest request = get(server.url(), 1024, 300);
        request.deadlineMs = 600;
        const std::optional<HttpAnswer> answer = fetch(request, 5000);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->failure, Failure::timedOut);
        EXPECT_EQ(answer->status, 200);
        EXPECT_TRUE(test::waitUntil([&] { return server.clientGone(); }, 3000)) << "the connection stays open";
    }
}

// How far Qt's network thread may read ahead of the answer: what the layer holds past the
// cap at most.
constexpr qint64 readAhead = 64 * 1024;

// Hostile servers, each one way: whatever they send, the answer comes within its limits,
// no more than the cap and one buffer is ever read, and the connection is closed.
TEST(HttpGet, HostileServersEndWithinTheLimits)
{
    constexpr qint64 cap = 1 << 20;
    const struct {
        const char *what;
        Hostile::Behaviour behaviour;
        Failure failure;
        int status;
    } cases[] = {
        {"endless chunked", {Hostile::Kind::endless}, Failure::tooLarge, 200},
        {"2 GB announced", {Hostile::Kind::hugeLength}, Failure::tooLarge, 200},
        {"gzip bomb", {Hostile::Kind::gzipBomb}, Failure::none, 200},
        {"trickle", {Hostile::Kind::trickle, 200, QByteArray(1000, 'x'), {}, 100}, Failure::timedOut, 200},
        {"silent", {Hostile::Kind::silent}, Failure::timedOut, 0},
        {"redirect loop", {Hostile::Kind::redirectLoop}, Failure::network, 302},
        {"redirect to a file", {Hostile::Kind::redirectToFile}, Failure::network, 302},
        {"server error", {Hostile::Kind::answer, 500, "broken"}, Failure::none, 500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Hostile server([&](const QString &) { return c.behaviour; });
        ASSERT_TRUE(server.isListening());
        HttpRequest request = get(server.baseUrl() + QStringLiteral("/x"), cap, 1000);
        request.deadlineMs = 2500;
        const std::optional<HttpAnswer> answer = fetch(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->failure, c.failure) << answer->error.toStdString();
        if (c.failure != Failure::network) {
            EXPECT_EQ(answer->status, c.status);
        }
        EXPECT_LE(answer->bytesRead, cap + readAhead);
        if (c.failure == Failure::tooLarge) {
            EXPECT_TRUE(answer->body.isEmpty());
        }
        if (c.behaviour.kind == Hostile::Kind::gzipBomb) {
            EXPECT_EQ(answer->body.left(2), QByteArray("\x1f\x8b")) << "inflated";
            EXPECT_LT(answer->body.size(), cap);
        }
        EXPECT_LE(server.requests().size(), 1 + HttpRequest::maxRedirects);
        EXPECT_TRUE(test::waitUntil([&] { return server.openConnections() == 0; }, 5000)) << "a connection stays open";
    }
}

// A request that states no limits has the defaults all the same.
TEST(HttpGet, ARequestWithoutLimitsHasTheDefaults)
{
    Hostile server([](const QString &) { return Hostile::Behaviour{Hostile::Kind::endless}; });
    HttpRequest request;
    request.url = QUrl(server.baseUrl() + QStringLiteral("/"));
    request.idleTimeoutMs = 0;
    request.deadlineMs = 0;
    request.maxBodyBytes = 0;
    const std::optional<HttpAnswer> answer = fetch(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->failure, Failure::tooLarge);
    EXPECT_LE(answer->bytesRead, HttpRequest::defaultMaxBodyBytes + readAhead);
}

// A service that asks to be left alone (429, or 503 with Retry-After) is not asked again
// until its time passed: requests meanwhile answer "throttled" and reach no server. A 503
// alone is a passing failure.
TEST(HttpGet, RetryAfterHoldsBackTheNextRequests)
{
    // A date a few seconds after the case starts, taken when it does: a busy machine may
    // take seconds over the cases before it.
    const auto inFiveSeconds = [] {
        return QLocale::c()
                   .toString(QDateTime::currentDateTimeUtc().addSecs(5), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
                   .toLatin1()
            + " GMT";
    };
    const struct {
        const char *what;
        int status;
        QByteArray retryAfter;
        bool heldBack;
        bool endsSoon;
    } cases[] = {
        {"429 for 2 s", 429, "2", true, true},
        {"503 until a date", 503, "date", true, true},
        {"429 alone", 429, {}, true, false},
        {"503 alone", 503, {}, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray retryAfter = c.retryAfter == "date" ? inFiveSeconds() : c.retryAfter;
        Hostile server([&](const QString &) {
            Hostile::Behaviour b{Hostile::Kind::answer, c.status, "later"};
            if (!retryAfter.isEmpty())
                b.headers << std::pair{QByteArray("Retry-After"), retryAfter};
            return b;
        });
        const QString url = server.baseUrl() + QStringLiteral("/forecast");
        const std::optional<HttpAnswer> first = fetch(get(url));
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, c.status);
        EXPECT_EQ(first->retryAfter, retryAfter);
        const std::optional<HttpAnswer> second = fetch(get(url + QStringLiteral("?again=1")));
        ASSERT_TRUE(second);
        EXPECT_EQ(second->failure == Failure::throttled, c.heldBack);
        EXPECT_EQ(server.requests().size(), c.heldBack ? 1 : 2);
        if (c.heldBack && c.endsSoon) {
            // Let go once the time passed.
            EXPECT_TRUE(test::waitUntil(
                [&] {
                    const std::optional<HttpAnswer> again = fetch(get(url));
                    return again && again->failure != Failure::throttled;
                },
                15000));
            EXPECT_EQ(server.requests().size(), 2);
        } else if (c.heldBack) {
            const std::optional<HttpAnswer> third = fetch(get(url));
            ASSERT_TRUE(third);
            EXPECT_EQ(third->failure, Failure::throttled);
            EXPECT_EQ(server.requests().size(), 1);
        }
    }
}

// Destroying a transfer, while its libraries still load or while the server holds it,
// ends it: its answer never comes and the connection is closed.
TEST(HttpGet, ADestroyedTransferNeverAnswersAndClosesItsConnection)
{
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "12345"); // half a body, then silence
    int answers = 0;
    {
        SCOPED_TRACE("before the first request's libraries loaded");
        auto transfer = Platform::httpGet(get(server.url()), [&](HttpAnswer) { ++answers; });
        transfer.reset();
        QTest::qWait(500);
        EXPECT_FALSE(server.connected());
    }
    {
        SCOPED_TRACE("under way");
        auto transfer = Platform::httpGet(get(server.url()), [&](HttpAnswer) { ++answers; });
        ASSERT_TRUE(test::waitUntil([&] { return server.connected(); }));
        QTest::qWait(100);
        transfer.reset();
        EXPECT_TRUE(test::waitUntil([&] { return server.clientGone(); }, 3000)) << "the connection stays open";
    }
    QTest::qWait(200);
    EXPECT_EQ(answers, 0);
}

// Without its plugin a request answers, with the message the user is shown, and reaches
// no server.
TEST(HttpGet, WithoutTheNetworkPluginARequestAnswersWithItsMessage)
{
    QTemporaryDir emptyFolder;
    qputenv("VELTA_PLUGINS", emptyFolder.path().toUtf8());
    test::ExpectedQtWarning missing(QStringLiteral("libvelta-network.so did not load"));
    test::HttpServer server([](const test::HttpServer::Request &) { return test::HttpServer::Response{200, "x", {}}; });
    const std::optional<HttpAnswer> answer = fetch(get(server.baseUrl() + QStringLiteral("/")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->failure, Failure::missing);
    EXPECT_EQ(answer->error, NetworkLibraries::missingMessage());
    EXPECT_TRUE(server.requests().isEmpty());
    qunsetenv("VELTA_PLUGINS");
}

// The position comes through the location plugin, here from an NMEA log in the desktop
// service's place.
TEST(QtLocationSource, APositionComesThroughThePlugin)
{
    QTemporaryFile log;
    ASSERT_TRUE(log.open());
    log.write("$GPRMC,120000.00,A,4851.3960,N,00221.1320,E,0.0,0.0,171226,,,A*59\r\n");
    log.flush();
    QtLocationSource source(log.fileName());
    std::optional<std::pair<double, double>> position;
    std::optional<LocationSource::Failure> failure;
    QObject::connect(&source, &LocationSource::located, [&](double latitude, double longitude) {
        position = {latitude, longitude};
    });
    QObject::connect(&source, &LocationSource::failed, [&](LocationSource::Failure f) { failure = f; });
    source.requestLocation(3000);
    ASSERT_TRUE(test::waitUntil([&] { return position || failure; }, 8000));
    ASSERT_TRUE(position) << "failed";
    EXPECT_NEAR(position->first, 48.8566, 0.001);
    EXPECT_NEAR(position->second, 2.3522, 0.001);
}

// Without its plugin a request fails as such.
TEST(QtLocationSource, WithoutThePluginARequestFails)
{
    QTemporaryDir emptyFolder;
    qputenv("VELTA_PLUGINS", emptyFolder.path().toUtf8());
    test::ExpectedQtWarning missing(QStringLiteral("libvelta-location.so did not load"));
    QtLocationSource source(QString{});
    bool located = false;
    std::optional<LocationSource::Failure> failure;
    QObject::connect(&source, &LocationSource::located, [&] { located = true; });
    QObject::connect(&source, &LocationSource::failed, [&](LocationSource::Failure f) { failure = f; });
    source.requestLocation(3000);
    ASSERT_TRUE(test::waitUntil([&] { return located || failure; }, 8000));
    EXPECT_EQ(failure, LocationSource::Failure::missing);
    qunsetenv("VELTA_PLUGINS");
}

// A server whose certificate nobody vouches for is refused at the handshake: nothing of
// its answer is read, whatever it would have said.
TEST(HttpGet, AServerWithASelfSignedCertificateIsRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    // Named for the address it serves, so only the trust in it is missing.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                   QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                   QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
    ASSERT_TRUE(openssl.waitForFinished(60000) && openssl.exitCode() == 0) << openssl.readAllStandardError().toStdString();

    // One TLS server on loopback that says on its output when a handshake failed.
    QProcess server;
    server.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
print(listener.getsockname()[1], flush=True)
while True:
    client, _ = listener.accept()
    try:
        tls = context.wrap_socket(client, server_side=True)
        tls.recv(65536)
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecret")
        tls.close()
        print("served", flush=True)
    except (ssl.SSLError, OSError):
        print("refused", flush=True)
        client.close()
)"), cert, key});
    ASSERT_TRUE(server.waitForStarted());
    ASSERT_TRUE(test::waitUntil([&] { return server.canReadLine(); }, 30000));
    const QByteArray port = server.readLine().trimmed();

    const std::optional<HttpAnswer> answer = fetch(get(QStringLiteral("https://127.0.0.1:%1/forecast").arg(QString::fromLatin1(port))));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->failure, Failure::network);
    EXPECT_EQ(answer->status, 0);
    EXPECT_TRUE(answer->body.isEmpty());
    // The refusal came from the handshake, not from a connection that never came.
    EXPECT_TRUE(test::waitUntil([&] { return server.canReadLine(); }, 10000));
    EXPECT_EQ(server.readLine().trimmed(), QByteArray("refused"));
    server.kill();
    server.waitForFinished();
}
