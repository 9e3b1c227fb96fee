/*
 * Carries out pairing and sending over connections won by racing a computer's endpoints. Pairing
 * is a single exchange, whereas sending prepares one offer and repeats the whole transfer, on a
 * new connection each time, until it succeeds, fails for good or runs out of attempts. A transfer
 * goes offer, file chunks, end frame, then the wait for a result. Failures are caught as exception
 * pointers and rethrown after the catch block, because a coroutine cannot await inside one and the
 * connection has to be closed on either outcome.
 */
#include "portal/portal_client.h"

#include "portal/portal_connection.h"
#include "portal/portal_error.h"
#include "portal/portal_frame.h"
#include "portal/portal_security.h"
#include "portal/within.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace velta::portal {

namespace {

// Rethrowing is the way to look inside an exception_ptr. Anything that is not a PortalError, such
// as a socket error or a file that cannot be opened, counts as worth another attempt.
bool isFinal(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PortalError& portal) {
        return portal.code() == PortalError::Code::integrity || portal.code() == PortalError::Code::unpaired;
    } catch (...) {
        return false;
    }
}

// 0 to 199 ms.
int busyJitter() {
    const Bytes random = PortalSecurity::newKey();
    // Two random bytes form a number from 0 to 65535: 0x34 and 0x12 give 0x1234, which is 4660,
    // and the remainder by 200 is 60 ms.
    return (random[0] | (random[1] << 8)) % 200;
}

// Closes a file descriptor on every way out.
struct FileHandle {
    int fd = -1;
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

// The name is read from url and not from file, which has been moved from by then. This depends on
// url being declared before name in the class, since members are initialized in declaration order.
PortalClient::Item::Item(std::filesystem::path file, std::optional<std::string> itemName, PortalKind itemKind)
    : url(std::move(file)), name(itemName ? std::move(*itemName) : url.filename().string()), kind(itemKind) {}

std::unique_ptr<PortalBrowser> PortalClient::browse(std::string_view type, PortalBrowser::Handler handler) {
    return std::make_unique<PortalBrowser>(type, std::move(handler));
}

Uuid PortalClient::newId() {
    const Bytes random = PortalSecurity::newKey();
    std::array<std::uint8_t, 16> bytes{};
    std::copy_n(random.begin(), bytes.size(), bytes.begin());
    // The top four bits hold the version, 4, and the next statement sets the top two bits of byte
    // 8 to the variant, binary 10. A random 0xFF becomes 0x4F here and 0xBF there; the other bits
    // stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

asio::awaitable<PortalPairGrant> PortalClient::pair(std::vector<PortalEndpoint> endpoints, std::string code) const {
    // Outside the try block, so an error in deriving the key reaches the caller as it is and not
    // as pairingRefused.
    const Bytes pairingKey = PortalSecurity::pairingKey(code);
    std::shared_ptr<PortalConnection> connection;
    try {
        // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
        const PortalConnection::ContextFactory parameters = [pairingKey] {
            return PortalSecurity::clientContext(pairingKey, PortalSecurity::identity);
        };
        connection = co_await PortalConnection::race(std::move(endpoints), parameters, connectTimeoutSeconds);
    } catch (const std::exception&) {
        connection.reset();
    }
    if (!connection) throw PortalError::rejected(std::string(pairingRefused));
    PortalFrame frame;
    std::exception_ptr failure;
    try {
        const PortalFrame request = PortalFrame::pairRequest(PortalPairRequest{m_device});
        co_await connection->send(request);
        frame = co_await answer(*connection, 0);
    } catch (...) {
        // Kept for later so that close() runs after a failure as well as after an answer.
        failure = std::current_exception();
    }
    connection->close();
    if (failure) std::rethrow_exception(failure);
    const auto* grant = std::get_if<PortalPairGrant>(&frame.payload());
    if (grant == nullptr) throw PortalError::malformed();
    co_return *grant;
}

asio::awaitable<PortalResult> PortalClient::send(Item item, std::vector<PortalEndpoint> endpoints, Bytes key,
                                                 PortalTransition transition, int attempts,
                                                 std::function<void(double)> progress) const {
    // Throws if the file is missing or unreadable in size, before the first attempt, so that
    // failure is not retried.
    const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(item.url));
    PortalOffer offer;
    // The offer is built once, outside the loop: all attempts carry the same id, size and hash,
    // and the file is hashed only once.
    offer.id = newId();
    offer.name = item.name;
    offer.kind = item.kind;
    offer.size = size;
    offer.sha256 = PortalSecurity::sha256(item.url);
    offer.transition = transition;
    offer.device = m_device;

    // Zero or a negative number still means one attempt.
    const int count = attempts >= 1 ? attempts : 1;
    asio::steady_timer wait(co_await asio::this_coro::executor);
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            co_return co_await transfer(offer, item.url, endpoints, key, progress);
        } catch (...) {
            failure = std::current_exception();
        }
        if (isFinal(failure)) std::rethrow_exception(failure);
        // Comes before the check on the count, so the last failed attempt also resets the
        // progress; a final error skips it.
        if (progress) progress(0);
        if (attempt >= count) std::rethrow_exception(failure);
        // A computer that is busy for now frees up within a handshake or two; a little
        // randomness keeps senders turned away together from coming back together.
        if (PortalError::isBusy(failure)) {
            // After the second attempt with a jitter of 60 this waits 260 ms, where any other
            // failure would wait 2 s.
            wait.expires_after(std::chrono::milliseconds(100 * attempt + busyJitter()));
        } else {
            wait.expires_after(std::chrono::seconds(attempt));
        }
        co_await wait.async_wait(asio::use_awaitable);
    }
}

// The references point into the frame of send, which stays suspended until this finishes. Starting
// it without awaiting it there would leave them dangling.
asio::awaitable<PortalResult> PortalClient::transfer(const PortalOffer& offer, const std::filesystem::path& file,
                                                     const std::vector<PortalEndpoint>& endpoints, const Bytes& key,
                                                     const std::function<void(double)>& progress) const {
    const PortalConnection::ContextFactory parameters = [key] {
        return PortalSecurity::clientContext(key, PortalSecurity::identity);
    };
    auto connection = co_await PortalConnection::race(endpoints, parameters, connectTimeoutSeconds);
    PortalFrame reply;
    std::exception_ptr failure;
    try {
        const PortalFrame offerFrame = PortalFrame::offer(offer);
        co_await connection->send(offerFrame);
        // Opened anew for each attempt, so a retry reads from the first byte.
        FileHandle handle{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
        if (handle.fd < 0) throw std::system_error(errno, std::generic_category(), "open");
        std::int64_t sent = 0;
        Bytes buffer;
        for (;;) {
            // The buffer comes back from each sent frame, so it is allocated and cleared once.
            buffer.resize(PortalFrame::chunkSize);
            ssize_t count = 0;
            do {
                // A signal can interrupt the read before any data arrives; that is no error and
                // the read is simply repeated.
                count = ::read(handle.fd, buffer.data(), buffer.size());
            } while (count < 0 && errno == EINTR);
            if (count < 0) throw std::system_error(errno, std::generic_category(), "read");
            if (count == 0) break;
            // A read may return less than a full chunk, and without this the leftover bytes of the
            // buffer would be sent too.
            buffer.resize(static_cast<std::size_t>(count));
            PortalFrame chunk = PortalFrame::chunk(std::move(buffer));
            co_await connection->send(chunk);
            buffer = std::get<PortalFrame::Chunk>(std::move(chunk).takePayload()).bytes;
            sent += count;
            if (progress) {
                // With 50 of 200 bytes sent this reports 0.25. The first case avoids dividing by
                // zero; an empty file ends the loop before any report.
                progress(offer.size <= 0 ? 1.0 : static_cast<double>(sent) / static_cast<double>(offer.size));
            }
        }
        const PortalFrame end = PortalFrame::end();
        co_await connection->send(end);
        reply = co_await answer(*connection, offer.size);
    } catch (...) {
        failure = std::current_exception();
    }
    connection->close();
    if (failure) std::rethrow_exception(failure);
    const auto* result = std::get_if<PortalResult>(&reply.payload());
    if (result == nullptr) throw PortalError::malformed();
    if (result->ok) co_return *result;
    // The computer sends its refusal only as text, so a checksum failure is recognized by
    // comparing messages. Turning it back into the integrity error is what makes isFinal stop the
    // retries; if the wording differs between the two ends, it becomes a plain rejection.
    if (result->message == PortalError::integrity().errorDescription()) throw PortalError::integrity();
    throw PortalError::rejected(result->message);
}

asio::awaitable<PortalFrame> PortalClient::answer(PortalConnection& connection, std::int64_t size) const {
    // Whole seconds, rounded down: at 16 MiB per second a file of 100 MiB adds 6 s, and one under
    // 16 MiB adds nothing. A negative size counts as zero, so the wait is never shortened.
    const auto extra = std::chrono::seconds(std::max<std::int64_t>(size, 0) / answerBytesPerSecond);
    try {
        co_return co_await within(connection, m_answerWait + extra, connection.receive());
    } catch (const std::system_error& error) {
        // Only the timeout is translated; other system errors pass through unchanged.
        if (error.code() == asio::error::timed_out) throw PortalError::closed();
        throw;
    }
}

} // namespace velta::portal
