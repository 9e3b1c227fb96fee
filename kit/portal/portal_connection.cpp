#include "portal/portal_connection.h"

#include "portal/once.h"
#include "portal/portal_discovery.h"
#include "portal/portal_error.h"
#include "portal/portal_security.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace velta::portal {

namespace {

bool isPeerGone(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// During the handshake only a TLS failure (an alert from the peer, or its answer failing
// our checks) means it does not hold our key: that is what "unpaired" tells the user.
bool isHandshakeRefusal(const asio::error_code& ec) {
    return ec.category() == asio::error::get_ssl_category();
}

// A computer with too many handshakes at once hangs up without a word; so does one that
// dropped ours for a newer one. Neither says anything about the key.
bool isTurnedAway(const asio::error_code& ec) {
    return ec == asio::ssl::error::stream_truncated || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

bool isUnpaired(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PortalError& portal) {
        return portal.code() == PortalError::Code::unpaired;
    } catch (...) {
        return false;
    }
}

// Ciphertext taken off the socket in one read once the handshake is done.
constexpr std::size_t readAhead = 256 * 1024;

// The socket's bytes on their way into the TLS layer, which asks for one record at a time.
// OpenSSL's own read-ahead would do the same, but it moves what is left in its buffer to
// the front for every record it takes out, which costs more than all the rest of reading.
struct Input {
    int fd = -1;
    // Not cleared: a short transfer touches only the little it reads.
    std::unique_ptr<std::uint8_t[]> buffer = std::make_unique_for_overwrite<std::uint8_t[]>(readAhead);
    std::size_t begin = 0;
    std::size_t end = 0;
};

int readInput(BIO* bio, char* into, int size) {
    auto* input = static_cast<Input*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    if (input->begin == input->end) {
        ssize_t count = 0;
        do {
            count = ::recv(input->fd, input->buffer.get(), readAhead, 0);
        } while (count < 0 && errno == EINTR);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
        // End of stream, or a failure whose errno the caller reads.
        if (count <= 0) return static_cast<int>(count);
        input->begin = 0;
        input->end = static_cast<std::size_t>(count);
    }
    const std::size_t count = std::min(static_cast<std::size_t>(size), input->end - input->begin);
    std::memcpy(into, input->buffer.get() + input->begin, count);
    input->begin += count;
    return static_cast<int>(count);
}

long controlInput(BIO* bio, int command, long, void*) {
    if (command == BIO_CTRL_PENDING) {
        const auto* input = static_cast<const Input*>(BIO_get_data(bio));
        return static_cast<long>(input->end - input->begin);
    }
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int destroyInput(BIO* bio) {
    delete static_cast<Input*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* inputMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velta portal input");
        if (made != nullptr) {
            BIO_meth_set_read(made, readInput);
            BIO_meth_set_ctrl(made, controlInput);
            BIO_meth_set_destroy(made, destroyInput);
        }
        return made;
    }();
    return method;
}

int collectOutput(BIO* bio, const char* from, int size) {
    auto* output = static_cast<Bytes*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    output->insert(output->end(), from, from + size);
    return size;
}

long controlOutput(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* outputMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velta portal output");
        if (made != nullptr) {
            BIO_meth_set_write(made, collectOutput);
            BIO_meth_set_ctrl(made, controlOutput);
        }
        return made;
    }();
    return method;
}

void writeAll(SSL* ssl, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        std::size_t written = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl, bytes, size, &written) != 1) {
            throw std::system_error(asio::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()));
        }
        bytes += written;
        size -= written;
    }
}

} // namespace

PortalConnection::PortalConnection(Key, asio::any_io_executor strand, std::optional<PortalEndpoint> endpoint,
                                   std::shared_ptr<asio::ssl::context> context,
                                   asio::ip::tcp::socket socket)
    : m_executor(std::move(strand)),
      m_endpoint(std::move(endpoint)),
      m_context(std::move(context)),
      m_stream(std::move(socket), *m_context) {}

std::shared_ptr<PortalConnection> PortalConnection::create(asio::any_io_executor strand, PortalEndpoint endpoint,
                                                           std::shared_ptr<asio::ssl::context> context) {
    asio::ip::tcp::socket socket(strand);
    return std::make_shared<PortalConnection>(Key{}, strand, std::move(endpoint), std::move(context),
                                              std::move(socket));
}

std::shared_ptr<PortalConnection> PortalConnection::accepted(asio::ip::tcp::socket socket,
                                                             std::shared_ptr<asio::ssl::context> context) {
    PortalSecurity::enableKeepAlive(socket);
    // The small frames (end, result) must not wait for a delayed acknowledgement.
    socket.set_option(asio::ip::tcp::no_delay(true));
    auto executor = socket.get_executor();
    return std::make_shared<PortalConnection>(Key{}, executor, std::nullopt, std::move(context),
                                              std::move(socket));
}

asio::awaitable<void> PortalConnection::send(const PortalFrame& frame) {
    if (const auto* chunk = std::get_if<PortalFrame::Chunk>(&frame.payload())) {
        // File content goes out from where it lies, behind a header of its own.
        if (chunk->bytes.size() > PortalFrame::maxPayload) throw PortalError::frameTooLarge();
        const auto length = static_cast<std::uint32_t>(chunk->bytes.size());
        const std::array<std::uint8_t, PortalFrame::headerSize> header{
            static_cast<std::uint8_t>(PortalFrame::Type::chunk), static_cast<std::uint8_t>(length >> 24),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
        // `frame` outlives the write: this coroutine waits for it to finish.
        co_await asio::co_spawn(m_executor, shared_from_this()->sendChunk(header, chunk->bytes), asio::use_awaitable);
        co_return;
    }
    Bytes bytes = frame.encoded(); // frameTooLarge leaves before anything is written
    co_await asio::co_spawn(m_executor, shared_from_this()->sendBytes(std::move(bytes)),
                            asio::use_awaitable);
}

asio::awaitable<void> PortalConnection::sendChunk(std::array<std::uint8_t, PortalFrame::headerSize> header,
                                                  std::span<const std::uint8_t> bytes) {
    auto self = shared_from_this();
    if (!encryptChunk(header, bytes)) {
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(bytes.data(), bytes.size())};
        co_await asio::async_write(m_stream, buffers, asio::use_awaitable);
        co_return;
    }
    // Every earlier frame is on the socket already: sends never overlap.
    co_await asio::async_write(m_stream.next_layer(), asio::buffer(m_output), asio::use_awaitable);
}

bool PortalConnection::encryptChunk(std::span<const std::uint8_t> header, std::span<const std::uint8_t> bytes) {
    SSL* ssl = m_stream.native_handle();
    if (!SSL_is_init_finished(ssl) || outputMethod() == nullptr) return false;
    BIO* collect = BIO_new(outputMethod());
    if (collect == nullptr) return false;
    m_output.clear();
    BIO_set_data(collect, &m_output);
    BIO_set_init(collect, 1);
    // The records go into m_output for the moment, and then out in one write rather than
    // one socket write per record through the engine, which gets its end back after.
    BIO* engine = SSL_get_wbio(ssl);
    BIO_up_ref(engine);
    SSL_set0_wbio(ssl, collect);
    std::exception_ptr failure;
    try {
        // The header rides in the first record rather than in a tiny one of its own.
        std::array<std::uint8_t, 16384> first{};
        const std::size_t lead = std::min(bytes.size(), first.size() - header.size());
        std::copy(header.begin(), header.end(), first.begin());
        std::copy_n(bytes.begin(), lead, first.begin() + static_cast<std::ptrdiff_t>(header.size()));
        writeAll(ssl, first.data(), header.size() + lead);
        writeAll(ssl, bytes.data() + lead, bytes.size() - lead);
    } catch (...) {
        failure = std::current_exception();
    }
    SSL_set0_wbio(ssl, engine);
    if (failure) std::rethrow_exception(failure);
    return true;
}

asio::awaitable<void> PortalConnection::sendBytes(Bytes bytes) {
    auto self = shared_from_this();
    co_await asio::async_write(m_stream, asio::buffer(bytes), asio::use_awaitable);
}

asio::awaitable<PortalFrame> PortalConnection::receive() {
    co_return co_await asio::co_spawn(m_executor, shared_from_this()->receiveFrame(),
                                      asio::use_awaitable);
}

asio::awaitable<PortalFrame> PortalConnection::receiveFrame() {
    auto self = shared_from_this();
    m_waitingSince = std::chrono::steady_clock::now();
    struct Done {
        std::optional<std::chrono::steady_clock::time_point>& since;
        ~Done() { since.reset(); }
    } done{m_waitingSince};
    std::array<std::uint8_t, PortalFrame::headerSize> headerBytes{};
    co_await read(asio::buffer(headerBytes));
    const PortalFrame::Header header = PortalFrame::header(headerBytes);
    // Chunks follow one another at the same size, so a recycled buffer is resized in place.
    Bytes payload = std::move(m_spare);
    m_spare = Bytes();
    payload.resize(header.length);
    if (header.length > 0) co_await read(asio::buffer(payload));
    // A chunk keeps the bytes just read rather than a copy of them.
    if (header.type == static_cast<std::uint8_t>(PortalFrame::Type::chunk)) co_return PortalFrame::chunk(std::move(payload));
    co_return PortalFrame::decode(header.type, payload);
}

void PortalConnection::takeOverReads() {
    SSL* ssl = m_stream.native_handle();
    auto& socket = m_stream.next_layer();
    if (m_ownReads || !SSL_is_init_finished(ssl) || !socket.is_open()) return;
    // Bytes the engine took off the socket would be lost; none are there after a handshake,
    // as the peer only speaks once it has our last handshake message.
    if (BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return;
    asio::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) return;
    if (inputMethod() == nullptr) return;
    auto input = std::make_unique<Input>();
    input->fd = socket.native_handle();
    BIO* bio = BIO_new(inputMethod());
    if (bio == nullptr) return;
    BIO_set_data(bio, input.release());
    BIO_set_init(bio, 1);
    // Writing still goes through the engine, which keeps its end of the pair.
    SSL_set0_rbio(ssl, bio);
    // Many records per socket read, and buffers kept rather than allocated per record.
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(ssl, 0);
    m_ownReads = true;
}

asio::awaitable<void> PortalConnection::readRecords(asio::mutable_buffer into) {
    SSL* ssl = m_stream.native_handle();
    auto& socket = m_stream.next_layer();
    auto* at = static_cast<std::uint8_t*>(into.data());
    std::size_t left = into.size();
    while (left > 0) {
        // The TLS layer holds the descriptor's number: once closed, it may name another file.
        if (!socket.is_open()) throw std::system_error(asio::error::operation_aborted);
        std::size_t count = 0;
        ERR_clear_error();
        errno = 0;
        const int ok = SSL_read_ex(ssl, at, left, &count);
        if (ok == 1) {
            at += count;
            left -= count;
            continue;
        }
        const int error = SSL_get_error(ssl, ok);
        const int systemError = errno;
        if (error == SSL_ERROR_WANT_READ) {
            const auto [waitError] = co_await socket.async_wait(asio::socket_base::wait_read,
                                                                asio::experimental::as_tuple(asio::use_awaitable));
            if (waitError) throw std::system_error(waitError);
            continue;
        }
        if (error == SSL_ERROR_ZERO_RETURN) throw PortalError::closed();
        const unsigned long code = ERR_get_error();
        if (error == SSL_ERROR_SYSCALL && code == 0) {
            if (systemError == 0) throw PortalError::closed();
            throw std::system_error(systemError, std::system_category());
        }
        // The peer hung up without ending TLS.
        if (code == 0 || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) throw PortalError::closed();
        throw std::system_error(asio::error_code(static_cast<int>(code), asio::error::get_ssl_category()));
    }
}

asio::awaitable<void> PortalConnection::read(asio::mutable_buffer into) {
    takeOverReads();
    if (m_ownReads) {
        co_await readRecords(into);
        co_return;
    }
    const auto [ec, received] =
        co_await asio::async_read(m_stream, into, asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec && received == into.size()) co_return;
    if (isPeerGone(ec)) throw PortalError::closed();
    if (ec) throw std::system_error(ec);
    throw PortalError::malformed();
}

asio::awaitable<void> PortalConnection::open(double timeoutSeconds) {
    co_await asio::co_spawn(m_executor, shared_from_this()->waitUntilReady(timeoutSeconds),
                            asio::use_awaitable);
}

asio::awaitable<void> PortalConnection::waitUntilReady(double timeoutSeconds) {
    auto self = shared_from_this();
    auto once = std::make_shared<Once>();
    auto timer = std::make_shared<asio::steady_timer>(m_executor);
    // Kept within what the clock can hold: a NaN or infinite time-out must not overflow it.
    const double seconds = std::isnan(timeoutSeconds) ? 0.0 : std::clamp(timeoutSeconds, 0.0, 1.0e6);
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    // The timer only aborts what is in flight so that this coroutine can return; the
    // connection stays for its owner to close.
    timer->async_wait([self, once, timer](const asio::error_code& ec) {
        if (ec || !once->claim()) return;
        asio::error_code ignored;
        self->m_stream.next_layer().cancel(ignored);
    });

    bool handshaking = false;
    std::exception_ptr failure;
    try {
        co_await connectAndHandshake(*once, handshaking, seconds);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!once->claim()) throw PortalError::noMac();
    timer->cancel();
    if (!failure) co_return;

    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        if (error.code() == asio::error::operation_aborted) throw PortalError::closed();
        if (handshaking && isHandshakeRefusal(error.code())) throw PortalError::unpaired();
        if (handshaking && isTurnedAway(error.code())) throw PortalError::busy();
        throw;
    }
}

asio::awaitable<void> PortalConnection::connectAndHandshake(const Once& timedOut, bool& handshaking,
                                                           double timeoutSeconds) {
    if (!m_endpoint) throw std::logic_error("open() needs an outgoing connection");
    PortalEndpoint::HostPort resolved;
    const auto* hostPort = std::get_if<PortalEndpoint::HostPort>(&m_endpoint->value);
    if (const auto* service = std::get_if<PortalEndpoint::Service>(&m_endpoint->value)) {
        resolved = co_await PortalBrowser::resolve(*service, std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000)));
        hostPort = &resolved;
    }

    // Only address literals: the TXT record carries addresses, and a name found there must
    // not send us to a DNS server.
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(hostPort->host, ec);
    if (ec) throw std::system_error(asio::error::host_not_found);

    auto& socket = m_stream.next_layer();
    co_await socket.async_connect({address, hostPort->port}, asio::use_awaitable);
    // The timer may have fired after the connect completed, when there was nothing in
    // flight for it to abort.
    if (timedOut.done()) throw std::system_error(asio::error::timed_out);
    PortalSecurity::enableKeepAlive(socket);
    socket.set_option(asio::ip::tcp::no_delay(true));
    handshaking = true;
    co_await m_stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
}

void PortalConnection::close() {
    asio::dispatch(m_executor, [self = shared_from_this()] { self->closeNow(); });
}

void PortalConnection::closeNow() {
    auto& socket = m_stream.next_layer();
    asio::error_code ignored;
    if (m_idleTimer) m_idleTimer->cancel();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void PortalConnection::watchIdle(std::chrono::milliseconds limit) {
    m_idleLimit = limit;
    if (!m_idleTimer) m_idleTimer.emplace(m_executor);
    m_idleTimer->expires_after(limit);
    m_idleTimer->async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) self->checkIdle();
    });
}

void PortalConnection::checkIdle() {
    auto& socket = m_stream.next_layer();
    if (!socket.is_open()) return;
    using namespace std::chrono;
    milliseconds idle{0};
    if (m_waitingSince) {
        idle = duration_cast<milliseconds>(steady_clock::now() - *m_waitingSince);
        // The kernel knows when the peer's last byte came, also inside a frame still being read.
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
            idle = std::min(idle, milliseconds(info.tcpi_last_data_recv));
        }
    }
    if (idle >= m_idleLimit) {
        closeNow();
        return;
    }
    m_idleTimer->expires_after(m_idleLimit - idle);
    m_idleTimer->async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) self->checkIdle();
    });
}

namespace {

asio::awaitable<std::shared_ptr<PortalConnection>>
openCandidate(asio::any_io_executor strand, PortalEndpoint endpoint,
              PortalConnection::ContextFactory parameters, double timeoutSeconds) {
    auto connection = PortalConnection::create(strand, std::move(endpoint), parameters());
    try {
        co_await connection->open(timeoutSeconds);
    } catch (...) {
        connection->close();
        throw;
    }
    co_return connection;
}

} // namespace

asio::awaitable<std::shared_ptr<PortalConnection>>
PortalConnection::race(std::vector<PortalEndpoint> endpoints, ContextFactory parameters,
                       double timeoutSeconds) {
    std::vector<Opener> candidates;
    for (PortalEndpoint& endpoint : endpoints) {
        candidates.push_back([endpoint, parameters, timeoutSeconds](asio::any_io_executor strand) {
            return openCandidate(std::move(strand), endpoint, parameters, timeoutSeconds);
        });
    }
    co_return co_await race(std::move(candidates));
}

asio::awaitable<std::shared_ptr<PortalConnection>> PortalConnection::race(std::vector<Opener> candidates) {
    if (candidates.empty()) throw PortalError::noMac();

    struct Outcome {
        std::size_t index = 0;
        std::shared_ptr<PortalConnection> connection;
        std::exception_ptr error;
    };
    // Shared with every candidate: a candidate's completion may outlive this frame by a hop.
    // `finished[i]` and `signals[i]` are touched only on candidate i's strand.
    struct State {
        State(asio::any_io_executor executor, std::size_t count)
            : channel(executor, count), signals(count), finished(count, 0) {}
        asio::experimental::concurrent_channel<void(asio::error_code, Outcome)> channel;
        std::vector<asio::cancellation_signal> signals;
        std::vector<asio::any_io_executor> strands;
        std::vector<std::uint8_t> finished;
    };

    const auto executor = co_await asio::this_coro::executor;
    const std::size_t count = candidates.size();
    auto state = std::make_shared<State>(executor, count);
    for (std::size_t i = 0; i < count; ++i) state->strands.push_back(asio::make_strand(executor));

    for (std::size_t i = 0; i < count; ++i) {
        auto strand = state->strands[i];
        auto body = [](Opener opener, asio::any_io_executor own)
            -> asio::awaitable<std::shared_ptr<PortalConnection>> {
            co_return co_await opener(own);
        };
        asio::co_spawn(strand, body(candidates[i], strand),
                       asio::bind_cancellation_slot(
                           state->signals[i].slot(),
                           [state, i](std::exception_ptr error, std::shared_ptr<PortalConnection> connection) {
                               state->finished[i] = 1;
                               // The channel holds one slot per candidate, so this never waits.
                               state->channel.try_send(asio::error_code{},
                                                       Outcome{i, std::move(connection), error});
                           }));
    }

    auto cancelRunning = [&state, count] {
        for (std::size_t i = 0; i < count; ++i) {
            asio::dispatch(state->strands[i], [state, i] {
                if (!state->finished[i]) state->signals[i].emit(asio::cancellation_type::all);
            });
        }
    };

    std::shared_ptr<PortalConnection> winner;
    std::exception_ptr failure;
    // Told so by the computer: a better answer than "not found" when nothing opens.
    std::exception_ptr busy;
    bool cancelled = false;
    std::size_t remaining = count;
    while (remaining > 0) {
        auto [ec, outcome] = co_await state->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) {
            // The race itself was cancelled: stop the candidates, but still collect them all.
            if (!cancelled && !winner && !failure) cancelRunning();
            cancelled = true;
            co_await asio::this_coro::reset_cancellation_state();
            continue;
        }
        --remaining;
        const bool decided = winner || failure || cancelled;
        if (outcome.connection) {
            if (decided) {
                outcome.connection->close();
            } else {
                winner = std::move(outcome.connection);
                cancelRunning();
            }
        } else if (!decided && outcome.error && isUnpaired(outcome.error)) {
            failure = outcome.error;
            cancelRunning();
        } else if (outcome.error && !busy && PortalError::isBusy(outcome.error)) {
            busy = outcome.error;
        }
    }

    if (cancelled) {
        if (winner) winner->close();
        throw PortalError::closed();
    }
    if (failure) std::rethrow_exception(failure);
    if (!winner && busy) std::rethrow_exception(busy);
    if (!winner) throw PortalError::noMac();
    co_return winner;
}

} // namespace velta::portal
