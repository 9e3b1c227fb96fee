/*
 * Exercises PortalConnection over real loopback sockets, against the openssl command-line tool,
 * against its own server side and against listeners that never answer. Where both sides are ours,
 * they run as coroutines on one io_context, so the peer has to be spawned before run() waits on
 * the side under test. Results come back through references to locals, which must outlive the
 * coroutines writing them. The race tests check two things: which outcome the caller gets, and
 * that losing connections were hung up on, as seen from the listener's backlog.
 */
#include "portal/portal_connection.h"

#include "portal/once.h"
#include "portal/portal_error.h"
#include "portal/portal_security.h"
#include "portal_test_support.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <openssl/ssl.h>

#include <cmath>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using namespace velta::portal;
using namespace velta::portal::test;
using namespace std::chrono_literals;

namespace {

const Bytes ourKey(32, 0x11);
const Bytes otherKey(32, 0x22);

std::shared_ptr<asio::ssl::context> clientContext(const Bytes& key = ourKey) {
    return PortalSecurity::clientContext(key, PortalSecurity::identity);
}

std::shared_ptr<asio::ssl::context> serverContext(const Bytes& key = ourKey) {
    return PortalSecurity::serverContext(key, PortalSecurity::identity);
}

// Returns nullopt for an exception of some other type, so a comparison with an expected code fails
// instead of the test dying on a rethrow. `error` must not be null, as std::rethrow_exception()
// requires.
std::optional<PortalError::Code> portalCode(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PortalError& portal) {
        return portal.code();
    } catch (...) {
        return std::nullopt;
    }
}

template <class Task>
std::optional<PortalError::Code> failureOf(asio::io_context& io, Task task) {
    // Only PortalError is turned into a result. Any other exception leaves the function and fails
    // the test, while nullopt means that the task finished without an error.
    try {
        run(io, std::move(task));
    } catch (const PortalError& error) {
        return error.code();
    }
    return std::nullopt;
}

std::vector<std::string> sslArguments(const std::string& tool, const Bytes& key, const std::string& identity) {
    // -psk takes the key in hex. The version is pinned because -cipher only governs suites up to
    // TLS 1.2; TLS 1.3 suites are set by another option.
    return {"openssl", tool, "-psk", hexOf(key), "-psk_identity", identity,
            "-tls1_2", "-cipher", std::string(PortalSecurity::cipher)};
}

// `openssl s_server` with a PSK and no certificate, on an ephemeral loopback port.
struct OpenSslServer {
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;

    explicit OpenSslServer(const Bytes& key) {
        auto args = sslArguments("s_server", key, "velta");
        for (const char* extra : {"-nocert", "-accept", "127.0.0.1:0", "-naccept", "1"}) args.push_back(extra);
        process = std::make_unique<ChildProcess>(args);
        const std::string line = process->waitForLine("ACCEPT");
        port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    }
};

void expectPskSuite(PortalConnection& connection) {
    // Asks the live session what was negotiated, which the context's settings alone would not
    // prove.
    SSL* ssl = connection.connection().native_handle();
    EXPECT_EQ(SSL_version(ssl), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl)), 0x00A8);
}

asio::awaitable<void> acceptInto(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> context,
                                 std::shared_ptr<PortalConnection>& out) {
    out = co_await acceptTls(acceptor, std::move(context));
}

// A client and our own server side, connected over TLS on loopback.
struct Link {
    // Declared first and so destroyed last: the acceptor and both connections use this io_context
    // and must go before it.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor = listenLoopback(io);
    std::shared_ptr<PortalConnection> client;
    std::shared_ptr<PortalConnection> server;

    Link() {
        client = PortalConnection::create(asio::make_strand(io), loopback(acceptor.local_endpoint().port()),
                                          clientContext());
        std::exception_ptr serverError;
        // The accept is spawned so that both handshakes advance together inside the run() below;
        // run one after the other, the first would wait for a peer that had not started. A server
        // failure is kept aside and rethrown at the end.
        spawn(io, acceptInto(acceptor, serverContext(), server), serverError);
        run(io, client->open(10));
        if (serverError) std::rethrow_exception(serverError);
    }
};

asio::awaitable<void> writeRaw(std::shared_ptr<PortalConnection> peer, Bytes bytes, bool graceful) {
    // Writes straight to the TLS stream, past send(), which is how a test can produce half a
    // frame. `bytes` is taken by value, so it lives in the coroutine frame while the write is
    // pending.
    if (!bytes.empty()) co_await asio::async_write(peer->connection(), asio::buffer(bytes), asio::use_awaitable);
    if (graceful) {
        // Sends close_notify, then waits for the other side to hang up.
        co_await peer->connection().async_shutdown(asio::experimental::as_tuple(asio::use_awaitable));
    }
    peer->close();
}

asio::awaitable<void> receiveUntilFailure(std::shared_ptr<PortalConnection> connection,
                                          std::vector<PortalFrame>& frames, std::exception_ptr& failure) {
    try {
        // There is no normal way out of this loop, so once the coroutine ends `failure` is set and
        // `frames` holds what arrived before it.
        for (;;) frames.push_back(co_await connection->receive());
    } catch (...) {
        failure = std::current_exception();
    }
    connection->close();
}

} // namespace

TEST(Once, OnlyTheFirstClaimWins) {
    Once once;
    std::atomic<int> winners = 0;
    std::vector<std::thread> threads;
    // Each winner adds one, so a second successful claim would make the sum 2. The counter is
    // atomic because the threads add to it at the same time.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += once.claim() ? 1 : 0; });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners, 1);
    EXPECT_TRUE(once.done());
    EXPECT_FALSE(once.claim());
}

TEST(PortalConnection, OpensAgainstOpensslServerWithThePskSuite) {
    OpenSslServer server(ourKey);
    asio::io_context io;
    auto connection = PortalConnection::create(asio::make_strand(io), loopback(server.port), clientContext());
    run(io, connection->open(10));
    expectPskSuite(*connection);

    // s_server forwards its standard input to us: a frame written by a foreign TLS stack.
    const PortalFrame frame = PortalFrame::result({*Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E"), true, "Listo"});
    server.process->write(frame.encoded());
    EXPECT_EQ(run(io, connection->receive()), frame);
    connection->close();
    // Gives the io_context another turn after close(), so that handlers left waiting can finish
    // before the locals go away.
    run(io, [] () -> asio::awaitable<void> { co_return; }());
}

TEST(PortalConnection, ServerSideAcceptsOpensslClientOnlyWithOurKeyAndIdentity) {
    struct Case {
        const char* name;
        Bytes key;
        std::string identity;
        bool accepted;
    };
    // The last two cases change one thing each, so the key and the identity are shown to be
    // checked separately.
    const Case cases[] = {
        {"our key and identity", ourKey, "velta", true},
        {"another key", otherKey, "velta", false},
        {"another identity", ourKey, "otro", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto acceptor = listenLoopback(io);
        auto args = sslArguments("s_client", c.key, c.identity);
        // -quiet makes s_client pass its input on as it is, without acting on command letters.
        // -connect has to come last, as the address pushed next is its value.
        for (const char* extra : {"-quiet", "-connect"}) args.push_back(extra);
        args.push_back("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
        ChildProcess client(args);

        std::shared_ptr<PortalConnection> server;
        std::exception_ptr handshakeError;
        try {
            run(io, acceptInto(acceptor, serverContext(), server));
        } catch (...) {
            handshakeError = std::current_exception();
        }
        ASSERT_EQ(handshakeError == nullptr, c.accepted);
        if (!c.accepted) continue;

        expectPskSuite(*server);
        const PortalFrame frame = PortalFrame::pairRequest({"Teléfono de Ana"});
        client.write(frame.encoded());
        EXPECT_EQ(run(io, server->receive()), frame);
        server->close();
        run(io, [] () -> asio::awaitable<void> { co_return; }());
    }
}

TEST(PortalConnection, AnotherKeyFailsAsUnpairedNotAtTheTimeout) {
    OpenSslServer server(otherKey);
    asio::io_context io;
    auto connection = PortalConnection::create(asio::make_strand(io), loopback(server.port), clientContext());
    // A time-out would report noMac; the refused handshake must report unpaired.
    EXPECT_EQ(failureOf(io, connection->open(30)), PortalError::Code::unpaired);
    connection->close();
}

TEST(PortalConnection, SilentPeerGivesNoMacAtTheTimeout) {
    asio::io_context io;
    auto silent = listenLoopback(io); // the kernel completes TCP, nobody answers the hello
    auto connection = PortalConnection::create(asio::make_strand(io), loopback(silent.local_endpoint().port()),
                                               clientContext());
    // The deadline, given in seconds, has to cover the TLS handshake as well: TCP connects here,
    // so a limit on connecting alone would never fire.
    EXPECT_EQ(failureOf(io, connection->open(0.3)), PortalError::Code::noMac);
    connection->close();
}

TEST(PortalConnection, OtherConnectFailuresPassThroughWhateverTheTimeout) {
    // Infinity and NaN have no equivalent count of clock ticks, so they check that open() still
    // reports the refused connection, with asio's own error code, when the timeout is not an
    // ordinary number.
    for (const double timeout : {std::numeric_limits<double>::infinity(), std::nan(""), 5.0}) {
        SCOPED_TRACE(timeout);
        asio::io_context io;
        auto connection = PortalConnection::create(asio::make_strand(io), loopback(refusedPort()), clientContext());
        try {
            run(io, connection->open(timeout));
            ADD_FAILURE() << "opened a refused port";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), asio::error::connection_refused);
        }
        connection->close();
    }
}

TEST(PortalConnection, CancellingTheWaitingOpenGivesClosed) {
    asio::io_context io;
    auto silent = listenLoopback(io);
    auto connection = PortalConnection::create(asio::make_strand(io), loopback(silent.local_endpoint().port()),
                                               clientContext());
    asio::cancellation_signal signal;
    std::exception_ptr error;
    bool finished = false;
    asio::co_spawn(io, connection->open(30),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       error = e;
                       finished = true;
                   }));
    asio::steady_timer timer(io, 100ms);
    // After 100 ms the client is expected to be waiting for an answer to its hello. That is far
    // below the 30 second limit, so a time-out cannot be mistaken for the cancellation.
    timer.async_wait([&](const asio::error_code&) { signal.emit(asio::cancellation_type::all); });
    runUntilDone(io);
    ASSERT_TRUE(finished);
    EXPECT_EQ(portalCode(error), PortalError::Code::closed);
}

TEST(PortalConnection, FramesCrossTlsIntactAndInOrder) {
    Link link;
    // The mix covers a payload at the exact size limit, a frame without payload and text outside
    // ASCII, with a small chunk after the large one to show that reading stays aligned.
    const std::vector<PortalFrame> frames = {
        PortalFrame::offer({*Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E"), "vídeo.mov", PortalKind::video,
                            3, std::string(64, 'f'), PortalTransition::rainbow, "Teléfono"}),
        PortalFrame::chunk(Bytes(PortalFrame::maxPayload, 0xA5)),
        PortalFrame::end(),
        PortalFrame::chunk(Bytes{1, 2, 3}),
        PortalFrame::pairGrant({std::string(43, 'A') + "=", "Portátil"}),
    };
    std::vector<PortalFrame> received;
    std::exception_ptr failure;
    std::exception_ptr serverFailure;
    spawn(link.io, receiveUntilFailure(link.server, received, failure), serverFailure);
    // The frames come in as parameters because those are copied into the coroutine's frame,
    // whereas captures would stay in the lambda object. Closing after the last send is what ends
    // the server's receive loop.
    run(link.io, [](std::shared_ptr<PortalConnection> client, std::vector<PortalFrame> all) -> asio::awaitable<void> {
        for (const PortalFrame& frame : all) co_await client->send(frame);
        client->close();
    }(link.client, frames));
    EXPECT_EQ(received, frames);
    EXPECT_EQ(portalCode(failure), PortalError::Code::closed);
}

TEST(PortalConnection, PeerHangingUpBetweenOrInsideFramesGivesClosed) {
    const Bytes whole = PortalFrame::chunk(Bytes{9, 9}).encoded();
    struct Case {
        const char* name;
        Bytes sent;
        bool graceful;
        std::size_t framesBefore;
    };
    // A header is one type byte and a four-byte length, most significant byte first. The third and
    // fourth cases stop after three of those five bytes, and the last one announces 9 payload
    // bytes but sends 2. `framesBefore` counts the complete frames that must still be delivered.
    const Case cases[] = {
        {"between frames, close_notify", whole, true, 1},
        {"between frames, TCP close", whole, false, 1},
        {"after three header bytes, close_notify", Bytes{0x02, 0x00, 0x00}, true, 0},
        {"after three header bytes, TCP close", Bytes{0x02, 0x00, 0x00}, false, 0},
        {"inside a payload", Bytes{0x02, 0x00, 0x00, 0x00, 0x09, 1, 2}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        std::exception_ptr peerError;
        spawn(link.io, writeRaw(link.server, c.sent, c.graceful), peerError);
        std::vector<PortalFrame> frames;
        std::exception_ptr failure;
        run(link.io, receiveUntilFailure(link.client, frames, failure));
        EXPECT_EQ(frames.size(), c.framesBefore);
        EXPECT_EQ(portalCode(failure), PortalError::Code::closed);
    }
}

TEST(PortalConnection, OversizedHeaderFailsWithoutReadingThePayload) {
    Link link;
    std::exception_ptr peerError;
    // The bytes after the oversized header make an end frame.
    spawn(link.io, writeRaw(link.server, Bytes{0x02, 0x00, 0x10, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00}, false),
          peerError);
    // The length 00 10 00 01 is 1,048,577. receive() has to reject it from the header alone: had
    // it gone on to read that much, it would have swallowed the end frame and then met the
    // hang-up, giving closed.
    EXPECT_EQ(failureOf(link.io, link.client->receive()), PortalError::Code::frameTooLarge);
    // They are still there to read.
    const PortalFrame next = run(link.io, link.client->receive());
    EXPECT_EQ(next, PortalFrame::end());
}

TEST(PortalConnection, NothingIsSentWhenTooLargeOrAfterClose) {
    Link link;
    std::vector<PortalFrame> received;
    std::exception_ptr failure;
    std::exception_ptr serverFailure;
    spawn(link.io, receiveUntilFailure(link.server, received, failure), serverFailure);

    bool tooLarge = false;
    bool failedAfterClose = false;
    run(link.io, [](std::shared_ptr<PortalConnection> client, bool& large, bool& afterClose) -> asio::awaitable<void> {
        try {
            co_await client->send(PortalFrame::chunk(Bytes(PortalFrame::maxPayload + 1)));
        } catch (const PortalError& error) {
            large = error.code() == PortalError::Code::frameTooLarge;
        }
        client->close();
        client->close(); // twice is harmless
        try {
            co_await client->send(PortalFrame::end());
        } catch (const std::system_error&) {
            afterClose = true;
        }
    }(link.client, tooLarge, failedAfterClose));
    EXPECT_TRUE(tooLarge);
    EXPECT_TRUE(failedAfterClose);
    // The server records whatever arrives, so an empty `received` shows that neither refused send
    // put a whole frame on the wire.
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(portalCode(failure), PortalError::Code::closed);
}

namespace {

// Accepts one TLS connection and reports the first frame it receives, or the failure.
asio::awaitable<void> serveOne(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> context,
                               std::string& outcome) {
    // Leaves its result in `outcome`: the bytes of a chunk, or a text for another frame or an
    // error. Nothing derived from std::exception escapes, so the caller has one string to compare.
    try {
        auto connection = co_await acceptTls(acceptor, std::move(context));
        const PortalFrame frame = co_await connection->receive();
        const auto* chunk = std::get_if<PortalFrame::Chunk>(&frame.payload());
        outcome = chunk ? std::string(chunk->bytes.begin(), chunk->bytes.end()) : "other frame";
        connection->close();
    } catch (const PortalError& error) {
        outcome = error.errorDescription();
    } catch (const std::exception& error) {
        outcome = std::string("error: ") + error.what();
    }
}

// After the race, whatever it left in `acceptor`'s backlog must have been hung up on.
bool backlogConnectionWasClosed(asio::ip::tcp::acceptor& acceptor) {
    asio::ip::tcp::socket socket(acceptor.get_executor());
    // Needs a client to have connected, as this accept waits for one. The kernel finished that
    // connection on its own, so data and hang-up are kept on the socket although no test code
    // accepted it before.
    acceptor.accept(socket);
    // Whatever the client sent before hanging up (its hello) comes first. A peer still open
    // shows up as silence for a few seconds.
    char buffer[4096];
    for (;;) {
        pollfd fd{socket.native_handle(), POLLIN, 0};
        // A result of zero means five seconds of silence, so the client is taken to be still
        // holding the connection open.
        if (::poll(&fd, 1, 5000) <= 0) return false;
        const ssize_t count = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
        if (count == 0) return true;
        if (count < 0) return errno == ECONNRESET;
    }
}

} // namespace

TEST(PortalConnection, RaceReturnsTheFirstToOpenAndClosesTheRest) {
    asio::io_context io;
    auto silent = listenLoopback(io);
    auto first = listenLoopback(io);
    auto second = listenLoopback(io);
    std::string firstOutcome;
    std::string secondOutcome;
    std::exception_ptr ignored;
    spawn(io, serveOne(first, serverContext(), firstOutcome), ignored);
    spawn(io, serveOne(second, serverContext(), secondOutcome), ignored);

    // The refused port fails at once and the silent one never finishes, so neither an early
    // failure nor a stuck candidate may decide the race.
    const std::vector<PortalEndpoint> candidates = {
        loopback(refusedPort()),
        loopback(silent.local_endpoint().port()),
        loopback(first.local_endpoint().port()),
        loopback(second.local_endpoint().port()),
    };
    int contexts = 0;
    run(io, [](std::vector<PortalEndpoint> endpoints, int& made) -> asio::awaitable<void> {
        auto winner = co_await PortalConnection::race(
            endpoints, [&made] { ++made; return clientContext(); }, 10);
        // Only the winner sends, so the server that reports `hola` shows which connection was
        // handed back.
        co_await winner->send(PortalFrame::chunk(bytesOf("hola")));
        winner->close();
    }(candidates, contexts));

    EXPECT_EQ(contexts, 4); // a fresh context per candidate
    // Exactly one server got the frame; the other connection was closed by the race.
    EXPECT_TRUE((firstOutcome == "hola") != (secondOutcome == "hola")) << firstOutcome << " / " << secondOutcome;
    EXPECT_TRUE(backlogConnectionWasClosed(silent));
}

TEST(PortalConnection, OneUnpairedCandidateFailsTheRaceAtOnce) {
    asio::io_context io;
    auto silent = listenLoopback(io);
    auto stranger = listenLoopback(io);
    std::string strangerOutcome;
    std::exception_ptr ignored;
    // This server uses the other key, so the client's handshake with it fails. A race that treated
    // this as one more failed candidate would keep waiting for the silent one.
    spawn(io, serveOne(stranger, serverContext(otherKey), strangerOutcome), ignored);

    const std::vector<PortalEndpoint> candidates = {loopback(silent.local_endpoint().port()),
                                                    loopback(stranger.local_endpoint().port())};
    // The silent candidate would only give up after 60 s; the run is cut at 20 s.
    std::optional<PortalError::Code> failure;
    try {
        run(io, PortalConnection::race(candidates, [] { return clientContext(); }, 60));
    } catch (const PortalError& error) {
        failure = error.code();
    }
    EXPECT_EQ(failure, PortalError::Code::unpaired);
    EXPECT_TRUE(backlogConnectionWasClosed(silent));
}

TEST(PortalConnection, CancellingTheRaceGivesClosedAndHangsUpEveryCandidate) {
    asio::io_context io;
    auto silent = listenLoopback(io);
    const std::vector<PortalEndpoint> candidates = {loopback(silent.local_endpoint().port())};
    asio::cancellation_signal signal;
    std::exception_ptr error;
    bool finished = false;
    // race() returns a value, so the completion handler also takes a connection, which is null
    // when there is an error.
    asio::co_spawn(io, PortalConnection::race(candidates, [] { return clientContext(); }, 60),
                   asio::bind_cancellation_slot(signal.slot(),
                                                [&](std::exception_ptr e, std::shared_ptr<PortalConnection>) {
                                                    error = e;
                                                    finished = true;
                                                }));
    asio::steady_timer timer(io, 100ms);
    timer.async_wait([&](const asio::error_code&) { signal.emit(asio::cancellation_type::all); });
    runUntilDone(io);
    ASSERT_TRUE(finished);
    EXPECT_EQ(portalCode(error), PortalError::Code::closed);
    EXPECT_TRUE(backlogConnectionWasClosed(silent));
}

TEST(PortalConnection, RaceWithoutAnyUsableCandidateGivesNoMac) {
    asio::io_context io;
    const auto none = [] { return clientContext(); };
    EXPECT_EQ(failureOf(io, PortalConnection::race({}, none, 5)), PortalError::Code::noMac);
    const std::vector<PortalEndpoint> candidates = {
        loopback(refusedPort()),
        PortalEndpoint{PortalEndpoint::HostPort{"127.0.0.1 ", 80}}, // stray space from a TXT record
        PortalEndpoint{PortalEndpoint::Service{"Mac de Ana", "_velta-portal._tcp", "local."}},
    };
    // For a single open() the refused port passes through as connection_refused; a race in which
    // no candidate opens reports noMac instead.
    EXPECT_EQ(failureOf(io, PortalConnection::race(candidates, none, 5)), PortalError::Code::noMac);
}

namespace {

// A candidate whose connection completes although the race already asked it to stop, the
// way a handshake can finish just as the cancellation arrives.
// `made` keeps every connection alive, so only an explicit close can hang up on the peer.
asio::awaitable<std::shared_ptr<PortalConnection>> stubbornCandidate(asio::any_io_executor strand,
                                                                      std::uint16_t port,
                                                                      std::chrono::milliseconds delay,
                                                                      std::vector<std::shared_ptr<PortalConnection>>* made) {
    // Maps each cancellation request to none, so the waits below run to their end even after
    // race() has cancelled this candidate.
    co_await asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
    auto connection = PortalConnection::create(strand, loopback(port), clientContext());
    made->push_back(connection);
    co_await connection->connection().next_layer().async_connect(
        {asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    asio::steady_timer timer(strand, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return connection;
}

asio::awaitable<std::shared_ptr<PortalConnection>> unpairedCandidate(asio::any_io_executor) {
    throw PortalError::unpaired();
    // Never reached, but this co_return makes the function a coroutine. The exception therefore
    // appears when the result is awaited, not when the opener is called.
    co_return nullptr;
}

} // namespace

TEST(PortalConnection, RaceClosesLateConnectionsAfterWinningAndAfterFailing) {
    for (const bool failFirst : {false, true}) {
        SCOPED_TRACE(failFirst ? "race failed" : "race won");
        asio::io_context io;
        auto early = listenLoopback(io);
        auto late = listenLoopback(io);
        const std::uint16_t earlyPort = early.local_endpoint().port();
        const std::uint16_t latePort = late.local_endpoint().port();
        std::vector<std::shared_ptr<PortalConnection>> made;
        std::vector<PortalConnection::Opener> candidates;
        if (failFirst) {
            candidates.push_back(unpairedCandidate);
        } else {
            // The lambda is no coroutine itself. It passes its captures on as arguments, which the
            // coroutine copies, so the lambda object need not outlive the call.
            candidates.push_back([earlyPort, &made](asio::any_io_executor s) {
                return stubbornCandidate(s, earlyPort, 0ms, &made);
            });
        }
        // Returns about 150 ms in, after the first opener should have won or thrown. By then the
        // race is decided, yet this connection still has to be closed.
        candidates.push_back([latePort, &made](asio::any_io_executor s) {
            return stubbornCandidate(s, latePort, 150ms, &made);
        });

        std::shared_ptr<PortalConnection> winner;
        std::optional<PortalError::Code> failure;
        try {
            winner = run(io, PortalConnection::race(candidates));
        } catch (const PortalError& error) {
            failure = error.code();
        }
        if (failFirst) {
            EXPECT_EQ(failure, PortalError::Code::unpaired);
        } else {
            ASSERT_TRUE(winner);
            EXPECT_TRUE(winner->connection().next_layer().is_open());
            winner->close();
        }
        EXPECT_TRUE(backlogConnectionWasClosed(late));
    }
}
