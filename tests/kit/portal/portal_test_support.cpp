/*
 * Supports the portal tests on two fronts: driving asio coroutines from synchronous test code, and
 * running a helper program as a child process. A test opens a loopback listener, starts its server
 * side with spawn() or as a child, then blocks in run(), which drives the io_context and rethrows
 * the task's failure. ChildProcess owns one pipe for input and one for output. Its reads pass
 * through a buffer kept between calls, so text after a matched line is still there for the next
 * wait.
 */
#include "portal_test_support.h"

#include <asio/use_awaitable.hpp>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velta::portal::test {

void runUntilDone(asio::io_context& io, std::chrono::seconds limit) {
    // A context that ran out of work stays stopped, and run_for would return at once; restart()
    // lets several runs share one context.
    io.restart();
    io.run_for(limit);
    if (!io.stopped()) throw std::runtime_error("test did not finish in time");
}

void run(asio::io_context& io, asio::awaitable<void> task, std::chrono::seconds limit) {
    std::exception_ptr error;
    bool done = false;
    // co_spawn only queues the task; it makes no progress until runUntilDone drives the context.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    runUntilDone(io, limit);
    if (error) std::rethrow_exception(error);
    if (!done) throw std::runtime_error("task did not finish");
}

// The handler keeps a reference to `error`, so that variable must outlive the task. Success stores
// a null pointer.
void spawn(asio::io_context& io, asio::awaitable<void> task, std::exception_ptr& error) {
    asio::co_spawn(io, std::move(task), [&error](std::exception_ptr e) { error = e; });
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string hexOf(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        // High half first: 0x3f gives digits[3] and digits[15], so "3f".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

Bytes fromHex(std::string_view hex) {
    Bytes out;
    // Writing i + 1 on the left avoids wrapping below zero for empty text. A last unpaired digit
    // is ignored, so "3f0" gives the single byte 0x3f.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

asio::ip::tcp::acceptor listenLoopback(asio::io_context& io) {
    // Port 0 lets the system choose. This constructor also binds and listens, so clients can
    // connect before an accept is pending.
    return asio::ip::tcp::acceptor(io, {asio::ip::address_v4::loopback(), 0});
}

PortalEndpoint loopback(std::uint16_t port) {
    return PortalEndpoint{PortalEndpoint::HostPort{"127.0.0.1", port}};
}

std::uint16_t refusedPort() {
    asio::io_context io;
    asio::ip::tcp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
    return socket.local_endpoint().port();
}

// The acceptor is held by reference and must outlive the coroutine. The handshake needs the client
// to make progress on its side at the same time.
asio::awaitable<std::shared_ptr<PortalConnection>> acceptTls(asio::ip::tcp::acceptor& acceptor,
                                                             std::shared_ptr<asio::ssl::context> context) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto connection = PortalConnection::accepted(std::move(socket), std::move(context));
    co_await connection->connection().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_return connection;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; holding a copy of in[1], it
    // would never see its own input end. The dup2 copies on 0, 1 and 2 stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
    // posix_spawnp returns its error number instead of setting errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    // A peer that went away must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
    closeInput();
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        wait();
    }
    if (m_out >= 0) ::close(m_out);
}

std::string ChildProcess::waitForLine(const std::string& prefix, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::size_t start = 0;
        for (std::size_t newline; (newline = m_buffer.find('\n', start)) != std::string::npos;
             start = newline + 1) {
            const std::string line = m_buffer.substr(start, newline - start);
            if (line.starts_with(prefix)) {
                // Drops the match and the lines before it: with prefix "ready", "a\nready 1\nb\n"
                // returns "ready 1" and leaves "b\n".
                m_buffer.erase(0, newline + 1);
                return line;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no line " + prefix + " in: " + m_buffer);
        pollfd fd{m_out, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above decides
        // whether to give up.
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t count = ::read(m_out, chunk, sizeof chunk);
        if (count <= 0) throw std::runtime_error("process ended before " + prefix + ": " + m_buffer);
        m_buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

void ChildProcess::write(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A pipe may take part of the data, so the loop resumes at the first unwritten byte.
        const ssize_t count = ::write(m_in, bytes.data() + done, bytes.size() - done);
        if (count <= 0) throw std::runtime_error("write to child failed");
        done += static_cast<std::size_t>(count);
    }
}

void ChildProcess::closeInput() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
}

// Gives the raw waitpid status, to be decoded with WIFEXITED and WEXITSTATUS, or -1 if the child
// was already collected.
int ChildProcess::wait() {
    if (m_pid <= 0) return -1;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Forgetting the id keeps the destructor from signalling a process that has since reused it.
    m_pid = -1;
    return status;
}

} // namespace velta::portal::test
