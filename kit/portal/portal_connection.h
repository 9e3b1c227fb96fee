#pragma once

#include "portal/bytes.h"
#include "portal/portal_endpoint.h"
#include "portal/portal_frame.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velta::portal {

class Once;

// One TLS connection carrying PortalFrames: whole-frame writes, exact one-frame reads,
// opening with a time limit, and a race over the candidate addresses of one computer.
//
// Thread safety: every network operation runs on executor(), which should be a strand (or a
// single-threaded context); send/receive/open may be awaited from any executor. Calls of
// receive() must not overlap, nor calls of send(); that is the caller's duty. close() may be
// called from anywhere, at any time, more than once.
class PortalConnection : public std::enable_shared_from_this<PortalConnection> {
    struct Key {};

public:
    using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
    using ContextFactory = std::function<std::shared_ptr<asio::ssl::context>()>;
    // Opens one race candidate on the strand it is given. It throws PortalError unpaired
    // when the peer holds another key; any other failure only drops the candidate.
    using Opener = std::function<asio::awaitable<std::shared_ptr<PortalConnection>>(asio::any_io_executor strand)>;

    // An outgoing connection to `endpoint`, not yet connected; open() connects it.
    static std::shared_ptr<PortalConnection> create(asio::any_io_executor strand, PortalEndpoint endpoint,
                                                    std::shared_ptr<asio::ssl::context> context);
    // An accepted socket; its owner performs the server handshake on connection().
    // Keep-alive and no-delay are switched on here.
    static std::shared_ptr<PortalConnection> accepted(asio::ip::tcp::socket socket,
                                                      std::shared_ptr<asio::ssl::context> context);

    PortalConnection(Key, asio::any_io_executor strand, std::optional<PortalEndpoint> endpoint,
                     std::shared_ptr<asio::ssl::context> context, asio::ip::tcp::socket socket);
    // Dropping the object closes the socket, as any asio socket does; owners still call
    // close() when they are done.
    ~PortalConnection() = default;

    Stream& connection() { return m_stream; }
    const asio::any_io_executor& executor() const { return m_executor; }

    // Writes one frame and returns once it has been handed to the socket in full. Throws
    // PortalError frameTooLarge (nothing written) or the socket's std::system_error.
    asio::awaitable<void> send(const PortalFrame& frame);
    // Reads exactly one frame. End of stream before or inside a frame is PortalError closed;
    // a header failure leaves the payload unread (the stream is no longer aligned: close it).
    // From the first call on, reading goes around connection(): read no more through it.
    asio::awaitable<PortalFrame> receive();
    // Connects (resolving a DNS-SD service first) and completes the TLS handshake. A TLS
    // failure in the handshake is PortalError unpaired, the peer hanging up in it is busy,
    // no handshake within `timeoutSeconds` is noMac, cancellation of the awaiting coroutine
    // is closed; other failures are the socket's std::system_error.
    asio::awaitable<void> open(double timeoutSeconds);
    void close();

    // Closes the connection once a receive() has waited `limit` with no byte arriving from
    // the peer; a slow peer that keeps sending is never cut. Call on executor().
    void watchIdle(std::chrono::milliseconds limit);
    // Hands back a chunk's bytes once they are used, so the next chunk is read into them
    // rather than into a fresh, zero-filled buffer. Call on executor().
    void recycle(Bytes bytes) { m_spare = std::move(bytes); }

    // Opens every endpoint at once, each with its own context from `parameters` and its own
    // time limit, and returns the first that completes its handshake. Fails with noMac when
    // none opens (busy when one was turned away), with unpaired as soon as one candidate's
    // handshake fails.
    static asio::awaitable<std::shared_ptr<PortalConnection>>
    race(std::vector<PortalEndpoint> endpoints, ContextFactory parameters, double timeoutSeconds);
    // The race itself over arbitrary candidates. Every outcome is awaited before it returns,
    // and every connection that opened but did not win is closed, also when the race fails.
    static asio::awaitable<std::shared_ptr<PortalConnection>> race(std::vector<Opener> candidates);

private:
    asio::awaitable<void> sendBytes(Bytes bytes);
    asio::awaitable<void> sendChunk(std::array<std::uint8_t, PortalFrame::headerSize> header,
                                    std::span<const std::uint8_t> bytes);
    // Encrypts a chunk frame into m_output; false when it must go through the stream.
    bool encryptChunk(std::span<const std::uint8_t> header, std::span<const std::uint8_t> bytes);
    asio::awaitable<PortalFrame> receiveFrame();
    asio::awaitable<void> read(asio::mutable_buffer into);
    asio::awaitable<void> readRecords(asio::mutable_buffer into);
    void takeOverReads();
    asio::awaitable<void> waitUntilReady(double timeoutSeconds);
    asio::awaitable<void> connectAndHandshake(const Once& timedOut, bool& handshaking, double timeoutSeconds);
    void closeNow();
    void checkIdle();

    asio::any_io_executor m_executor;
    std::optional<PortalEndpoint> m_endpoint;
    std::shared_ptr<asio::ssl::context> m_context;
    // Once the handshake is done the TLS layer reads the socket itself, many records at a
    // time, rather than one record per read through the stream's engine.
    bool m_ownReads = false;
    Stream m_stream;
    Bytes m_spare;
    // A chunk frame's records on their way out; on executor() only.
    Bytes m_output;
    // On executor() only.
    std::optional<asio::steady_timer> m_idleTimer;
    std::chrono::milliseconds m_idleLimit{0};
    std::optional<std::chrono::steady_clock::time_point> m_waitingSince;
};

} // namespace velta::portal
