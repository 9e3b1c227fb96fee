#pragma once

// Helpers shared by the portal tests: running coroutines to completion, a TLS peer built
// from our own server side, and `openssl` child processes.

#include "portal/bytes.h"
#include "portal/portal_connection.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velta::portal::test {

// Runs `task` and everything it started on `io` until all is done, or until `limit` passes
// (then throws, so a hung test fails instead of stalling the suite).
void runUntilDone(asio::io_context& io, std::chrono::seconds limit = std::chrono::seconds(20));

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result = std::move(value);
    });
    runUntilDone(io, limit);
    if (error) std::rethrow_exception(error);
    if (!result) throw std::runtime_error("task did not finish");
    return std::move(*result);
}

void run(asio::io_context& io, asio::awaitable<void> task, std::chrono::seconds limit = std::chrono::seconds(20));

// Starts `task` in the background; `error` receives its failure when it ends.
void spawn(asio::io_context& io, asio::awaitable<void> task, std::exception_ptr& error);

Bytes bytesOf(std::string_view text);
std::string hexOf(const Bytes& bytes);
Bytes fromHex(std::string_view hex);

// A listening socket on 127.0.0.1 with an ephemeral port.
asio::ip::tcp::acceptor listenLoopback(asio::io_context& io);
PortalEndpoint loopback(std::uint16_t port);
// A loopback port that refuses connections (bound, never listened on, then closed).
std::uint16_t refusedPort();

// Accepts one connection on `acceptor` and completes the server side of the handshake.
asio::awaitable<std::shared_ptr<PortalConnection>> acceptTls(asio::ip::tcp::acceptor& acceptor,
                                                             std::shared_ptr<asio::ssl::context> context);

// A child process with a pipe to its standard input and one from its standard output.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until a line starting with `prefix` shows up; returns that line.
    std::string waitForLine(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(10));
    void write(const Bytes& bytes);
    void closeInput();
    pid_t pid() const { return m_pid; }
    // Waits for the process to end; returns its exit status.
    int wait();

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

} // namespace velta::portal::test
