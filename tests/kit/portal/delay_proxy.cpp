/*
 * Each accepted connection becomes two sockets and four coroutines: for either direction, carry()
 * reads and stamps bytes while deliver() writes them once they are due. The two meet in a Lane, a
 * queue plus a timer used as a wake-up signal. Nothing is locked, because one thread runs the
 * io_context and a coroutine gives way only at co_await. When reading ends, queued bytes still
 * drain before the half-close, whereas a failed write closes both sockets.
 */
#include "delay_proxy.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <deque>
#include <memory>
#include <vector>

namespace velta::portal::test {

namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using Socket = asio::ip::tcp::socket;
using Clock = std::chrono::steady_clock;

// One direction of one connection: what was read waits in `pieces` until it is due.
struct Lane {
    explicit Lane(asio::any_io_executor executor) : wake(executor, Clock::time_point::max()) {}
    struct Piece {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };
    // push_back() on a deque leaves references to its elements valid, so carry() may add pieces
    // while deliver() is still writing the front one.
    std::deque<Piece> pieces;
    asio::steady_timer wake;
    bool ended = false;
};

asio::awaitable<void> deliver(std::shared_ptr<Lane> lane, std::shared_ptr<Socket> to, std::shared_ptr<Socket> from) {
    asio::steady_timer due(co_await asio::this_coro::executor);
    for (;;) {
        if (lane->pieces.empty()) {
            if (lane->ended) break;
            lane->wake.expires_at(Clock::time_point::max());
            // No wake-up is lost between the empty check and this wait, since no other coroutine
            // runs until this one suspends. carry() ends the wait by cancelling the timer.
            co_await lane->wake.async_wait(as_tuple(use_awaitable));
            continue;
        }
        // The delay is the same for all pieces of a lane and the clock is steady, so the front
        // piece is the next one due.
        due.expires_at(lane->pieces.front().due);
        co_await due.async_wait(as_tuple(use_awaitable));
        auto [ec, written] = co_await asio::async_write(*to, asio::buffer(lane->pieces.front().bytes),
                                                         as_tuple(use_awaitable));
        if (ec) {
            // The far end is gone: so is this connection.
            asio::error_code ignored;
            // Closing both sockets makes the pending reads of both carry() loops fail, so the
            // other direction ends as well.
            from->close(ignored);
            to->close(ignored);
            co_return;
        }
        lane->pieces.pop_front();
    }
    asio::error_code ignored;
    to->shutdown(Socket::shutdown_send, ignored);
}

asio::awaitable<void> carry(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to, Clock::duration delay) {
    auto lane = std::make_shared<Lane>(co_await asio::this_coro::executor);
    asio::co_spawn(co_await asio::this_coro::executor, deliver(lane, to, from), asio::detached);
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        auto [ec, count] = co_await from->async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
        if (ec) break;
        // Bytes read at 100 ms with a 20 ms delay fall due at 120 ms. They are copied because the
        // next read reuses the buffer.
        lane->pieces.push_back({Clock::now() + delay, {buffer.begin(), buffer.begin() + static_cast<long>(count)}});
        lane->wake.cancel();
    }
    lane->ended = true;
    lane->wake.cancel();
}

asio::awaitable<void> connectAndCarry(Socket accepted, std::uint16_t target, Clock::duration delay,
                                      asio::ip::address fromAddress) {
    auto executor = co_await asio::this_coro::executor;
    auto near = std::make_shared<Socket>(std::move(accepted));
    auto far = std::make_shared<Socket>(executor);
    asio::error_code ec;
    // bind() needs an open socket, and port 0 lets the system pick the source port. A failure
    // returns, which releases `near` and so hangs up on the client.
    far->open(asio::ip::tcp::v4(), ec);
    if (!ec) far->bind({fromAddress, 0}, ec);
    if (ec) co_return;
    // The connection itself takes a round trip too.
    asio::steady_timer wait(executor);
    wait.expires_after(2 * delay);
    co_await wait.async_wait(as_tuple(use_awaitable));
    auto [connectError] =
        co_await far->async_connect({asio::ip::address_v4::loopback(), target}, as_tuple(use_awaitable));
    if (connectError) co_return;
    far->set_option(asio::ip::tcp::no_delay(true), ec);
    near->set_option(asio::ip::tcp::no_delay(true), ec);
    asio::co_spawn(executor, carry(near, far, delay), asio::detached);
    asio::co_spawn(executor, carry(far, near, delay), asio::detached);
}

asio::awaitable<void> acceptAll(asio::ip::tcp::acceptor& acceptor, std::uint16_t target, Clock::duration delay,
                                asio::ip::address from) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) continue;
        asio::co_spawn(acceptor.get_executor(), connectAndCarry(std::move(socket), target, delay, from),
                       asio::detached);
    }
}

} // namespace

DelayProxy::DelayProxy(std::uint16_t target, std::chrono::milliseconds roundTrip, asio::ip::address from)
    : m_acceptor(m_io, {asio::ip::address_v4::loopback(), 0}) {
    m_port = m_acceptor.local_endpoint().port();
    // A 40 ms round trip gives 20 ms per direction, and connectAndCarry() waits twice that, 40 ms,
    // before it connects.
    asio::co_spawn(m_io, acceptAll(m_acceptor, target, roundTrip / 2, from), asio::detached);
    m_thread = std::thread([this] { m_io.run(); });
}

DelayProxy::~DelayProxy() {
    m_io.stop();
    m_thread.join();
    asio::error_code ignored;
    m_acceptor.close(ignored);
}

} // namespace velta::portal::test
