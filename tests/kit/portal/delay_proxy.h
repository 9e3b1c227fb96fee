#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <thread>

namespace velta::portal::test {

// A TCP forwarder on loopback that makes a real network's round trip: every connection made
// to port() is carried to `target` on 127.0.0.1, each byte half of `roundTrip` later in
// either direction, in order. It connects from `from`, so a test can play senders at
// different addresses. Runs on a thread of its own until destroyed.
class DelayProxy {
public:
    DelayProxy(std::uint16_t target, std::chrono::milliseconds roundTrip,
               asio::ip::address from = asio::ip::address_v4::loopback());
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

} // namespace velta::portal::test
