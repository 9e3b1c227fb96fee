#include "portal/portal_server.h"

#include "portal/base64.h"
#include "portal/portal_addresses.h"
#include "portal/portal_connection.h"
#include "portal/portal_discovery.h"
#include "portal/portal_error.h"
#include "portal/portal_files.h"
#include "portal/portal_frame.h"
#include "portal/portal_security.h"
#include "portal/portal_service.h"
#include "portal/within.h"

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>
#include <vector>
#include <dirent.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velta::portal {

namespace {

constexpr std::string_view wroteNothing = PortalServer::wroteNothing;
constexpr std::string_view storedNothing = PortalServer::storedNothing;
constexpr std::string_view textDelivered = "Copiado en el portapapeles del ordenador";
constexpr std::string_view fileDelivered = "Guardado en Descargas › Velta Portal";
constexpr int pairingFailureLimit = 5;
constexpr std::string_view textTooLong = "El texto es demasiado largo.";

using asio::experimental::as_tuple;
using asio::use_awaitable;

void reportFailure(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velta portal: %s\n", e.what());
    }
}

bool isResourceShortage(const asio::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

std::string lowerHex(const unsigned char* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// Hashes and writes one transfer's chunks behind the network, each on a thread of its own:
// while chunks are hashed and written the next ones are already being received, and the
// slowest of the three sets the pace, not their sum. A few chunks may be on their way at
// once, which smooths out a slow write without letting memory grow with the file.
class Sink {
public:
    static constexpr std::size_t depth = 4;

    Sink(int fd, asio::any_io_executor network, asio::any_io_executor hashing, asio::any_io_executor writing)
        : m_state(std::make_shared<State>(fd, network)), m_hashing(std::move(hashing)), m_writing(std::move(writing)) {}

    // The outcome of one chunk: its size, or an errno value, and its bytes for a later
    // chunk to be read into.
    struct Written {
        std::size_t size = 0;
        int error = 0;
        Bytes bytes;
    };

    bool full() const { return m_pending >= depth; }

    // The two threads take chunks in the order given, so the digest sees the file in order.
    void write(Bytes bytes) {
        ++m_pending;
        struct Chunk {
            Bytes bytes;
            int error = 0;
            std::atomic<int> left{2};
        };
        auto chunk = std::make_shared<Chunk>();
        chunk->bytes = std::move(bytes);
        auto done = [state = m_state, chunk] {
            if (--chunk->left != 0) return;
            const std::size_t size = chunk->bytes.size();
            state->channel.try_send(asio::error_code{}, Written{size, chunk->error, std::move(chunk->bytes)});
        };
        asio::post(m_hashing, [state = m_state, chunk, done] {
            EVP_DigestUpdate(state->digest, chunk->bytes.data(), chunk->bytes.size());
            done();
        });
        asio::post(m_writing, [state = m_state, chunk, done] {
            const Bytes& content = chunk->bytes;
            std::size_t written = 0;
            while (written < content.size()) {
                const ssize_t count = ::write(state->fd, content.data() + written, content.size() - written);
                if (count < 0 && errno == EINTR) continue;
                if (count <= 0) {
                    chunk->error = count < 0 ? errno : ENOSPC;
                    break;
                }
                written += static_cast<std::size_t>(count);
            }
            if (chunk->error == 0) state->streamOut(written);
            done();
        });
    }

    // Waits for the oldest chunk on its way, if any.
    asio::awaitable<std::optional<Written>> settle() {
        if (m_pending == 0) co_return std::nullopt;
        --m_pending;
        auto [ec, written] = co_await m_state->channel.async_receive(as_tuple(use_awaitable));
        if (ec) co_return Written{0, EIO, {}};
        co_return written;
    }

    std::string digest() {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(m_state->digest, bytes, &length);
        return lowerHex(bytes, length);
    }

private:
    struct State {
        State(int file, asio::any_io_executor network) : fd(file), channel(network, depth) {
            digest = EVP_MD_CTX_new();
            if (digest == nullptr || EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) != 1) {
                EVP_MD_CTX_free(digest);
                throw std::runtime_error("SHA-256 unavailable");
            }
        }
        ~State() { EVP_MD_CTX_free(digest); }

        // A large file goes to the disk while it arrives rather than piling up as dirty
        // pages: past a certain amount the kernel makes every writer on the system wait for
        // them, and fresh cache pages are costly where memory is handed back to a host. So
        // writeback of each step starts as soon as it is written, and steps well behind are
        // waited for and dropped from the cache, which keeps reusing the same few pages.
        // On the writing thread only.
        void streamOut(std::size_t size) {
            constexpr off_t step = 8 << 20;
            end += static_cast<off_t>(size);
            if (end - started < step) return;
            ::sync_file_range(fd, started, end - started, SYNC_FILE_RANGE_WRITE);
            started = end;
            if (started - dropped < 3 * step) return;
            const off_t upTo = started - 2 * step;
            ::sync_file_range(fd, dropped, upTo - dropped,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            ::posix_fadvise(fd, dropped, upTo - dropped, POSIX_FADV_DONTNEED);
            dropped = upTo;
        }

        int fd;
        off_t end = 0;
        off_t started = 0;
        off_t dropped = 0;
        EVP_MD_CTX* digest = nullptr;
        asio::experimental::concurrent_channel<void(asio::error_code, Written)> channel;
    };
    std::shared_ptr<State> m_state;
    asio::any_io_executor m_hashing;
    asio::any_io_executor m_writing;
    std::size_t m_pending = 0;
};

constexpr std::string_view scratchPrefix = ".velta-portal-";

bool isScratchName(std::string_view name) {
    if (name.size() != scratchPrefix.size() + 6 || !name.starts_with(scratchPrefix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(scratchPrefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Empties the folder open at `fd` (taken over) without following any link.
void removeContents(int fd, int depth) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0 || errno != EISDIR || depth > 8) continue;
        const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        removeContents(child, depth + 1);
        ::unlinkat(::dirfd(dir), entry->d_name, AT_REMOVEDIR);
    }
    ::closedir(dir);
}

// Removes what a crashed run left in `place`: our private folders (by name, owner and mode)
// that no live server holds locked. Links are never followed.
void sweepStaleScratch(const std::filesystem::path& place) {
    const int placeFd = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (placeFd < 0) return;
    std::vector<std::string> names;
    if (DIR* dir = ::fdopendir(::dup(placeFd))) {
        while (const dirent* entry = ::readdir(dir)) {
            if (isScratchName(entry->d_name)) names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    for (const std::string& name : names) {
        const int fd = ::openat(placeFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        const bool ours = ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
        if (!ours || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        const int contents = ::dup(fd);
        if (contents >= 0) removeContents(contents, 0);
        ::unlinkat(placeFd, name.c_str(), AT_REMOVEDIR);
        ::close(fd);
    }
    ::close(placeFd);
}

// A private folder beside the receive folder, on its file system, so that delivering a
// file is one rename. The receive folder itself may not exist yet: its nearest existing
// parent stands in. The system's temporary folder is the last resort. The folder stays
// locked while it is in use, so that a later start tells it from one a crash left behind.
std::filesystem::path makeScratch(const std::filesystem::path& folder, int& lock) {
    // A crashed run left its folder where it made it: in the receive folder or, before that
    // existed, in one of its nearest parents.
    std::filesystem::path earlier = folder;
    for (int level = 0; level < 3 && !earlier.empty(); ++level, earlier = earlier.parent_path()) {
        sweepStaleScratch(earlier);
        if (earlier == earlier.parent_path()) break;
    }
    std::error_code ec;
    std::vector<std::filesystem::path> places;
    for (std::filesystem::path place = folder; !place.empty(); place = place.parent_path()) {
        if (std::filesystem::is_directory(place, ec)) {
            places.push_back(place);
            break;
        }
        if (place == place.parent_path()) break;
    }
    std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
    places.push_back(ec ? std::filesystem::path("/tmp") : temporary);
    for (const auto& place : places) {
        if (place == places.back()) sweepStaleScratch(place);
        std::string pattern = (place / scratchPrefix).string() + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) continue;
        lock = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (lock >= 0) ::flock(lock, LOCK_EX | LOCK_NB);
        return pattern;
    }
    throw std::system_error(errno, std::generic_category(), "cannot create the folder for partial files");
}

// Whether the private folder held open at `lock` is still the one at `path`: the receive
// folder may have been deleted, trashed or moved since, taking it along.
bool stillThere(int lock, const std::filesystem::path& path) {
    struct stat held {}, there {};
    return lock >= 0 && ::fstat(lock, &held) == 0 && held.st_nlink > 0 &&
           ::lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

// Empties and removes the private folder held open at `lock` (taken over) wherever it went:
// a receive folder that was moved must not keep it for ever.
void retireScratch(int lock) {
    if (lock < 0) return;
    char link[PATH_MAX + 1];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(lock)).c_str(), link, PATH_MAX);
    const int contents = ::dup(lock);
    if (contents >= 0) removeContents(contents, 0);
    if (length > 0) {
        const std::filesystem::path now(std::string(link, static_cast<std::size_t>(length)));
        if (stillThere(lock, now)) ::rmdir(now.c_str());
    }
    ::close(lock);
}

void logProblem(const std::string& what) { std::fprintf(stderr, "velta portal: %s\n", what.c_str()); }

} // namespace

struct PortalServer::Window {
    explicit Window(asio::any_io_executor strand) : timer(std::move(strand)) {}
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    std::shared_ptr<asio::ssl::context> context;
    asio::steady_timer timer;
    int failed = 0;
    std::set<std::shared_ptr<PortalConnection>> connections;
    Handshakes handshakes;
    // Key exchanges the window allows, shared with its TLS context.
    std::shared_ptr<std::atomic<int>> tries = std::make_shared<std::atomic<int>>(pairingFailureLimit);
    std::unique_ptr<PortalAdvertisement> advertisement;
};

std::shared_ptr<PortalServer> PortalServer::create(asio::any_io_executor executor, Bytes key,
                                                   std::filesystem::path folder, std::string name, Limits limits) {
    return std::make_shared<PortalServer>(Key{}, std::move(executor), std::move(key), std::move(folder),
                                          std::move(name), std::move(limits));
}

PortalServer::PortalServer(Key, asio::any_io_executor executor, Bytes key, std::filesystem::path folder,
                           std::string name, Limits limits)
    : m_executor(executor),
      m_strand(asio::make_strand(executor)),
      m_key(std::move(key)),
      m_folder(std::move(folder)),
      m_name(std::move(name)),
      m_limits(std::move(limits)),
      m_scratch(makeScratch(m_folder, m_scratchLock)) {
    // Named for profiles and debuggers.
    asio::post(m_hashing, [] { ::pthread_setname_np(::pthread_self(), "portal-hash"); });
    asio::post(m_writing, [] { ::pthread_setname_np(::pthread_self(), "portal-write"); });
}

PortalServer::~PortalServer() {
    m_hashing.join();
    m_writing.join();
    OPENSSL_cleanse(m_key.data(), m_key.size());
    retireScratch(m_scratchLock);
    for (const int earlier : m_earlierScratch) retireScratch(earlier);
}

void PortalServer::halt() {
    m_hashing.stop();
    m_writing.stop();
    m_hashing.join();
    m_writing.join();
}

std::filesystem::path PortalServer::scratch() const {
    const std::lock_guard lock(m_scratchGuard);
    return m_scratch;
}

void PortalServer::setOnDelivery(std::function<void(const PortalDelivery&)> callback) {
    const std::lock_guard lock(m_callbackLock);
    m_callbacks.delivery = std::move(callback);
}
void PortalServer::setOnProgress(std::function<void(const PortalOffer&, double)> callback) {
    const std::lock_guard lock(m_callbackLock);
    m_callbacks.progress = std::move(callback);
}
void PortalServer::setOnPaired(std::function<void(const std::string&)> callback) {
    const std::lock_guard lock(m_callbackLock);
    m_callbacks.paired = std::move(callback);
}
void PortalServer::setOnPairingClosed(std::function<void()> callback) {
    const std::lock_guard lock(m_callbackLock);
    m_callbacks.pairingClosed = std::move(callback);
}
void PortalServer::setOnTransferFailed(std::function<void(const PortalOffer&, const PortalResult&)> callback) {
    const std::lock_guard lock(m_callbackLock);
    m_callbacks.failed = std::move(callback);
}

PortalServer::Callbacks PortalServer::callbacks() const {
    const std::lock_guard lock(m_callbackLock);
    return m_callbacks;
}

std::optional<std::uint16_t> PortalServer::port() const {
    const std::int32_t value = m_port.load();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> PortalServer::pairingPort() const {
    const std::int32_t value = m_pairingPort.load();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::filesystem::path PortalServer::uniqueURL(const std::filesystem::path& folder, std::string_view name) {
    return PortalFiles::uniqueURL(folder, name);
}

namespace {

std::shared_ptr<asio::ip::tcp::acceptor> listen(const asio::strand<asio::any_io_executor>& strand,
                                                const asio::ip::address& address) {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(strand);
    const asio::ip::tcp::endpoint endpoint(address, 0);
    acceptor->open(endpoint.protocol());
    acceptor->bind(endpoint);
    acceptor->listen();
    return acceptor;
}

} // namespace

asio::awaitable<void> PortalServer::start(bool advertise) {
    co_await asio::co_spawn(m_strand, shared_from_this()->startOnStrand(advertise), use_awaitable);
}

asio::awaitable<void> PortalServer::startOnStrand(bool advertise) {
    if (m_started || m_stopped) throw std::system_error(asio::error::already_started);
    auto acceptor = listen(m_strand, m_limits.address);
    const std::uint16_t port = acceptor->local_endpoint().port();
    // Nothing is kept unless every part is up.
    std::unique_ptr<PortalAdvertisement> advertisement;
    std::unique_ptr<PortalAddressWatch> addressWatch;
    if (advertise) {
        advertisement = std::make_unique<PortalAdvertisement>(m_strand, m_name, PortalService::transfer, port,
                                                              PortalAddresses::txtRecord(port));
        addressWatch = std::make_unique<PortalAddressWatch>(m_strand, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->refreshRecords();
        });
    }
    m_advertisement = std::move(advertisement);
    m_addressWatch = std::move(addressWatch);
    m_started = true;
    m_port = port;
    m_listener = acceptor;
    asio::co_spawn(m_strand, acceptTransfers(acceptor), reportFailure);
    co_return;
}

void PortalServer::stop() {
    asio::dispatch(m_strand, [self = shared_from_this()] { self->stopNow(); });
}

void PortalServer::stopNow() {
    m_stopped = true;
    // Pairing hands out copies; stop() is final, so nothing needs the key from here on.
    OPENSSL_cleanse(m_key.data(), m_key.size());
    asio::error_code ignored;
    if (m_listener) m_listener->close(ignored);
    m_listener.reset();
    m_addressWatch.reset();
    m_advertisement.reset();
    // A phone whose key was withdrawn must not keep a connection open.
    for (const auto& connection : m_connections) connection->close();
    closeWindow(m_window);
}

void PortalServer::refreshRecords() {
    if (m_advertisement && port()) m_advertisement->update(PortalAddresses::txtRecord(*port()));
    if (m_window && m_window->advertisement && pairingPort()) {
        m_window->advertisement->update(PortalAddresses::txtRecord(*pairingPort()));
    }
}

asio::awaitable<void> PortalServer::acceptTransfers(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    auto self = shared_from_this();
    // Made at the first phone's call: a listener that no one calls keeps OpenSSL untouched.
    std::shared_ptr<asio::ssl::context> context;
    asio::steady_timer backOff(m_strand);
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(m_executor), as_tuple(use_awaitable));
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors: the waiting connections stay queued until some close.
            if (isResourceShortage(ec)) {
                backOff.expires_after(std::chrono::milliseconds(100));
                co_await backOff.async_wait(as_tuple(use_awaitable));
            }
            continue;
        }
        asio::error_code addressError;
        const asio::ip::address from = socket.remote_endpoint(addressError).address();
        if (addressError) continue; // reset before we got to it
        std::shared_ptr<PortalConnection> connection;
        try {
            if (!context) context = PortalSecurity::serverContext(m_key, PortalSecurity::identity);
            connection = PortalConnection::accepted(std::move(socket), context);
        } catch (const std::system_error&) {
            continue;
        }
        const auto gone = m_handshakes.add(connection, from, m_limits);
        for (const auto& hungUp : gone) hungUp->close();
        if (!gone.empty() && gone.back() == connection) continue;
        m_connections.insert(connection);
        asio::co_spawn(connection->executor(), serve(connection), [self, connection](std::exception_ptr error) {
            reportFailure(error);
            asio::dispatch(self->m_strand, [self, connection] { self->forget(connection); });
        });
    }
}

std::vector<std::shared_ptr<PortalConnection>>
PortalServer::Handshakes::add(std::shared_ptr<PortalConnection> connection, const asio::ip::address& from,
                              const Limits& limits) {
    m_pending.push_back(Pending{std::move(connection), from, std::nullopt});
    const auto now = std::chrono::steady_clock::now();
    // How far along: bare or stalled, a fresh hello, answered. Only a peer with the key
    // answers, so nothing without it ever holds more than a fresh hello's place.
    auto stage = [&](const Pending& pending) {
        if (pending.answered) return 2;
        return pending.heard && now - *pending.heard < limits.progressing ? 1 : 0;
    };
    std::vector<std::shared_ptr<PortalConnection>> gone;
    for (;;) {
        std::map<asio::ip::address, std::size_t> counts;
        std::size_t most = 0;
        for (const Pending& pending : m_pending) most = std::max(most, ++counts[pending.from]);
        // Over the address's own limit one of its own goes; over the total, one of the
        // addresses holding the most, so a phone is never pushed out by a crowd.
        const bool ownLimit = counts[from] > limits.handshakingPerAddress;
        if (!ownLimit && m_pending.size() <= limits.handshaking) break;
        auto among = [&](const Pending& pending) {
            return ownLimit ? pending.from == from : counts[pending.from] == most;
        };
        auto newcomer = std::prev(m_pending.end());
        auto victim = m_pending.end();
        for (auto it = m_pending.begin(); it != newcomer; ++it) {
            if (among(*it) && (victim == m_pending.end() || stage(*it) < stage(*victim))) victim = it;
        }
        // The newcomer is bare. It gives way to one further along from its own crowd, and
        // never pushes out one that answered; from a crowd it is not part of, a fresh hello
        // gives way to it.
        const bool crowded = among(*newcomer);
        if (victim == m_pending.end() || stage(*victim) == 2 || (crowded && stage(*victim) > 0)) victim = newcomer;
        gone.push_back(victim->connection);
        const bool turnedAway = victim == newcomer;
        m_pending.erase(victim);
        if (turnedAway) break;
    }
    return gone;
}

void PortalServer::Handshakes::heard(const std::shared_ptr<PortalConnection>& connection) {
    for (Pending& pending : m_pending) {
        if (pending.connection == connection && !pending.heard) pending.heard = std::chrono::steady_clock::now();
    }
}

void PortalServer::Handshakes::answered(const std::shared_ptr<PortalConnection>& connection) {
    for (Pending& pending : m_pending) {
        if (pending.connection == connection) pending.answered = true;
    }
}

void PortalServer::Handshakes::remove(const std::shared_ptr<PortalConnection>& connection) {
    m_pending.remove_if([&](const Pending& pending) { return pending.connection == connection; });
}

bool PortalServer::admit(const std::shared_ptr<PortalConnection>& connection) {
    m_handshakes.remove(connection);
    if (m_stopped || m_admitted.size() >= m_limits.connections) return false;
    m_admitted.insert(connection);
    return true;
}

asio::awaitable<bool> PortalServer::admitOnStrand(std::shared_ptr<PortalConnection> connection) {
    co_return admit(connection);
}

void PortalServer::forget(const std::shared_ptr<PortalConnection>& connection) {
    m_handshakes.remove(connection);
    m_admitted.erase(connection);
    m_connections.erase(connection);
}

asio::awaitable<void> PortalServer::handshake(PortalConnection& connection, std::function<void()> heard,
                                              std::function<void()> answered) {
    co_await within(connection, m_limits.handshake,
                    handshakeSteps(connection, std::move(heard), std::move(answered)));
}

namespace {

// Calls `answered` when the peer's key exchange, its answer to our ServerHello, is read.
struct AnswerWatch {
    SSL* ssl;
    std::function<void()> answered;
    bool told = false;

    AnswerWatch(SSL* handle, std::function<void()> callback) : ssl(handle), answered(std::move(callback)) {
        SSL_set_msg_callback_arg(ssl, this);
        SSL_set_msg_callback(ssl, &AnswerWatch::message);
    }
    ~AnswerWatch() {
        SSL_set_msg_callback(ssl, nullptr);
        SSL_set_msg_callback_arg(ssl, nullptr);
    }
    AnswerWatch(const AnswerWatch&) = delete;
    AnswerWatch& operator=(const AnswerWatch&) = delete;

    static void message(int written, int, int type, const void* bytes, size_t length, SSL*, void* arg) {
        auto* watch = static_cast<AnswerWatch*>(arg);
        if (watch == nullptr || written != 0 || type != SSL3_RT_HANDSHAKE || length == 0 || watch->told) return;
        if (static_cast<const unsigned char*>(bytes)[0] != SSL3_MT_CLIENT_KEY_EXCHANGE) return;
        watch->told = true;
        if (watch->answered) watch->answered();
    }
};

} // namespace

asio::awaitable<void> PortalServer::handshakeSteps(PortalConnection& connection, std::function<void()> heard,
                                                   std::function<void()> answered) {
    // Until its first byte a peer is only a bare connection, the first to give way.
    co_await connection.connection().next_layer().async_wait(asio::socket_base::wait_read, use_awaitable);
    heard();
    const AnswerWatch watch(connection.connection().native_handle(), std::move(answered));
    co_await connection.connection().async_handshake(asio::ssl::stream_base::server, use_awaitable);
}

asio::awaitable<void> PortalServer::refuse(PortalConnection& connection) {
    // A sender with the key hears why, rather than meeting a reset.
    const PortalFrame frame = co_await connection.receive();
    const auto* offer = std::get_if<PortalOffer>(&frame.payload());
    if (offer == nullptr) co_return;
    PortalResult result{offer->id, false, PortalError::busy().errorDescription()};
    const PortalFrame answer = PortalFrame::result(std::move(result));
    co_await connection.send(answer);
}

asio::awaitable<void> PortalServer::serve(std::shared_ptr<PortalConnection> connection) {
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    const std::function<void()> heard = [self = shared_from_this(), connection] {
        asio::post(self->m_strand, [self, connection] { self->m_handshakes.heard(connection); });
    };
    const std::function<void()> answered = [self = shared_from_this(), connection] {
        asio::post(self->m_strand, [self, connection] { self->m_handshakes.answered(connection); });
    };
    try {
        co_await handshake(*connection, heard, answered);
        const bool admitted = co_await asio::co_spawn(m_strand, admitOnStrand(connection), use_awaitable);
        if (!admitted) {
            connection->watchIdle(m_limits.idle);
            co_await refuse(*connection);
            connection->close();
            co_return;
        }
        connection->watchIdle(m_limits.idle);
        for (;;) {
            PortalFrame frame = co_await connection->receive();
            // Everything but an offer is dropped: stray frames, and the rest of a transfer
            // that was answered before its end.
            const auto* offer = std::get_if<PortalOffer>(&frame.payload());
            if (offer == nullptr) continue;
            const PortalFrame answer = PortalFrame::result(co_await receive(*offer, *connection));
            co_await connection->send(answer);
        }
    } catch (const std::exception&) {
        // A broken or idle connection ends here.
    }
    connection->close();
}

std::optional<std::filesystem::path> PortalServer::scratchFile(const PortalOffer& offer, std::string& why) {
    const std::lock_guard lock(m_scratchGuard);
    bool remake = false;
    if (!stillThere(m_scratchLock, m_scratch)) {
        // The receive folder was removed or moved since the last transfer, and the private
        // folder with it: a new one is made, and the old one goes wherever it went.
        retireScratch(std::exchange(m_scratchLock, -1));
        m_scratch.clear();
        remake = true;
    }
    std::error_code ec;
    if (offer.kind != PortalKind::text && !std::filesystem::is_directory(m_folder, ec)) {
        // A file goes into the receive folder: made now, with the private folder in it, so
        // that delivering stays one rename on one file system.
        std::filesystem::create_directories(m_folder, ec);
        if (ec) logProblem("cannot create the receive folder " + m_folder.string() + ": " + ec.message());
        else if (!m_scratch.empty() && m_scratch.parent_path() != m_folder) remake = true;
    }
    if (remake) {
        int made = -1;
        try {
            std::filesystem::path fresh = makeScratch(m_folder, made);
            // One made before the receive folder existed may still hold partial files of
            // transfers under way: it goes with the server.
            if (m_scratchLock >= 0) m_earlierScratch.push_back(m_scratchLock);
            m_scratchLock = made;
            m_scratch = std::move(fresh);
        } catch (const std::system_error& e) {
            why = std::string(e.what()) + " for " + m_folder.string();
            if (m_scratch.empty()) return std::nullopt;
        }
    }
    // A retry of the same offer never meets the file of an earlier attempt.
    return m_scratch / (offer.id.text() + "." + std::to_string(++m_transfers));
}

asio::awaitable<PortalResult> PortalServer::receive(const PortalOffer& offer, PortalConnection& connection) {
    auto finish = [&](std::string_view message) {
        PortalResult result{offer.id, false, std::string(message)};
        if (auto failed = callbacks().failed) failed(offer, result);
        return result;
    };
    if (offer.kind == PortalKind::text && offer.size > maxText) {
        co_return finish(textTooLong);
    }

    // Never through a link or into a file that is there already: whatever holds a name
    // is left alone and the next name is tried.
    std::filesystem::path file;
    int fd = -1;
    std::string why;
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        const auto next = scratchFile(offer, why);
        if (!next) break;
        file = *next;
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            why = "cannot create a partial file in " + file.parent_path().string() + ": " + std::strerror(errno);
            break;
        }
    }
    if (fd < 0) {
        logProblem(why);
        co_return finish(wroteNothing);
    }

    Sink sink(fd, connection.executor(), m_hashing.get_executor(), m_writing.get_executor());
    std::int64_t received = 0;
    double lastReported = 0;
    // Counted as chunks arrive, not as the disk takes them: a sender that pauses sees the
    // computer agree with it.
    auto progress = [&] {
        const double fraction = offer.size <= 0 ? 1.0 : static_cast<double>(received) / static_cast<double>(offer.size);
        if (fraction >= 1.0 || fraction > lastReported + 0.01) {
            if (auto report = callbacks().progress) report(offer, std::min(fraction, 1.0));
            lastReported = fraction;
        }
    };
    // Waits for the oldest chunk on its way; false when it could not be written.
    auto settle = [&]() -> asio::awaitable<bool> {
        auto outcome = co_await sink.settle();
        if (!outcome) co_return true;
        connection.recycle(std::move(outcome->bytes));
        co_return outcome->error == 0;
    };
    // Waits for every chunk on its way.
    auto settleAll = [&]() -> asio::awaitable<bool> {
        bool ok = true;
        while (auto outcome = co_await sink.settle()) ok = ok && outcome->error == 0;
        co_return ok;
    };

    std::optional<std::string> failure;
    bool ended = false;
    while (!failure && !ended) {
        PortalFrame frame;
        try {
            frame = co_await connection.receive();
        } catch (const std::exception&) {
            failure = PortalError::closed().errorDescription();
            break;
        }
        auto payload = std::move(frame).takePayload();
        if (auto* chunk = std::get_if<PortalFrame::Chunk>(&payload)) {
            const auto size = static_cast<std::int64_t>(chunk->bytes.size());
            // More than announced can never pass the check: stop before it fills the disk.
            if (size > offer.size - received) {
                failure = PortalError::integrity().errorDescription();
            } else if (sink.full() && !co_await settle()) {
                failure = std::string(wroteNothing);
            } else {
                received += size;
                sink.write(std::move(chunk->bytes));
                progress();
            }
        } else if (std::holds_alternative<PortalFrame::End>(payload)) {
            if (!co_await settleAll()) failure = std::string(wroteNothing);
            ended = true;
        } else {
            failure = PortalError::malformed().errorDescription();
        }
    }
    while (co_await sink.settle()) {
    }
    ::close(fd);

    std::optional<PortalResult> result;
    if (!failure) {
        if (received != offer.size || sink.digest() != offer.sha256) {
            failure = PortalError::integrity().errorDescription();
        } else {
            // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
            const asio::any_io_executor network = connection.executor();
            result = co_await deliver(file, offer, network);
        }
    }
    ::unlink(file.c_str()); // gone already after a delivered file
    if (failure) co_return finish(*failure);
    if (!result->ok) {
        if (auto failed = callbacks().failed) failed(offer, *result);
    }
    co_return *result;
}

asio::awaitable<PortalResult> PortalServer::deliver(const std::filesystem::path& file, const PortalOffer& offer,
                                                    asio::any_io_executor network) {
    if (offer.kind == PortalKind::text) {
        std::ifstream in(file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) co_return PortalResult{offer.id, false, std::string(wroteNothing)};
        // Not text after all: say so rather than deliver an empty clipboard.
        if (!PortalFiles::isValidUtf8(content)) {
            co_return PortalResult{offer.id, false, PortalError::malformed().errorDescription()};
        }
        if (auto delivery = callbacks().delivery) delivery(PortalDelivery{PortalDelivery::Text{std::move(content), offer}});
        co_return PortalResult{offer.id, true, std::string(textDelivered)};
    }
    // The folder is made and the free name looked for on the writing thread, not on the
    // one every connection shares: a folder of many same-named files takes a while.
    struct Moved {
        std::filesystem::path target;
        std::string problem;
    };
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Moved)>;
    auto channel = std::make_shared<Channel>(network, 1);
    asio::post(m_writing, [channel, file, folder = m_folder, name = offer.name] {
        Moved moved;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            moved.problem = "cannot create the receive folder " + folder.string() + ": " + ec.message();
        } else {
            moved.target = PortalFiles::moveInto(file, folder, name, ec);
            if (ec) moved.problem = "cannot save a received file in " + folder.string() + ": " + ec.message();
        }
        channel->try_send(asio::error_code{}, std::move(moved));
    });
    auto [ec, moved] = co_await channel->async_receive(as_tuple(use_awaitable));
    if (ec || !moved.problem.empty()) {
        logProblem(ec ? ec.message() : moved.problem);
        co_return PortalResult{offer.id, false, std::string(storedNothing)};
    }
    if (auto delivery = callbacks().delivery) delivery(PortalDelivery{PortalDelivery::File{moved.target, offer}});
    co_return PortalResult{offer.id, true, std::string(fileDelivered)};
}

asio::awaitable<void> PortalServer::openPairing(std::string code, double timeoutSeconds, bool advertise) {
    co_await asio::co_spawn(m_strand, shared_from_this()->openPairingOnStrand(std::move(code), timeoutSeconds, advertise),
                            use_awaitable);
}

asio::awaitable<void> PortalServer::openPairingOnStrand(std::string code, double timeoutSeconds, bool advertise) {
    if (m_stopped) throw std::system_error(asio::error::operation_aborted);
    closeWindow(m_window);
    auto window = std::make_shared<Window>(m_strand);
    window->acceptor = listen(m_strand, m_limits.address);
    window->context =
        PortalSecurity::serverContext(PortalSecurity::pairingKey(code), PortalSecurity::identity, window->tries);
    const std::uint16_t port = window->acceptor->local_endpoint().port();
    if (advertise) {
        window->advertisement = std::make_unique<PortalAdvertisement>(m_strand, m_name, PortalService::pairing, port,
                                                                      PortalAddresses::txtRecord(port));
    }
    m_window = window;
    m_pairingPort = port;
    asio::co_spawn(m_strand, acceptPairings(window), reportFailure);

    const double seconds = std::isnan(timeoutSeconds) ? 0.0 : std::clamp(timeoutSeconds, 0.0, 1.0e6);
    window->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    // Holds the window itself, so a later window is never closed by this one's time-out.
    window->timer.async_wait([weak = weak_from_this(), window](const asio::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->closeWindow(window);
    });
    co_return;
}

void PortalServer::closePairing() {
    asio::dispatch(m_strand, [self = shared_from_this()] { self->closeWindow(self->m_window); });
}

void PortalServer::closeWindow(std::shared_ptr<Window> window) {
    if (!window || window != m_window) return;
    m_window.reset();
    asio::error_code ignored;
    window->acceptor->close(ignored);
    window->timer.cancel();
    window->advertisement.reset();
    for (const auto& connection : window->connections) connection->close();
    if (auto closed = callbacks().pairingClosed) closed();
}

asio::awaitable<void> PortalServer::acceptPairings(std::shared_ptr<Window> window) {
    auto self = shared_from_this();
    asio::steady_timer backOff(m_strand);
    // Handshakes side by side, under the same limits as transfers: a bare or stalled peer
    // never holds up one with the code. The context counts the tries.
    while (window == m_window) {
        auto [ec, socket] =
            co_await window->acceptor->async_accept(asio::make_strand(m_executor), as_tuple(use_awaitable));
        if (window != m_window || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            if (isResourceShortage(ec)) {
                backOff.expires_after(std::chrono::milliseconds(100));
                co_await backOff.async_wait(as_tuple(use_awaitable));
            }
            continue;
        }
        asio::error_code addressError;
        const asio::ip::address from = socket.remote_endpoint(addressError).address();
        if (addressError) continue;
        std::shared_ptr<PortalConnection> connection;
        try {
            connection = PortalConnection::accepted(std::move(socket), window->context);
        } catch (const std::system_error&) {
            continue;
        }
        const auto gone = window->handshakes.add(connection, from, m_limits);
        for (const auto& hungUp : gone) hungUp->close();
        if (!gone.empty() && gone.back() == connection) continue;
        window->connections.insert(connection);
        asio::co_spawn(connection->executor(), pair(connection, window, Base64::encode(m_key)),
                       [self, window, connection](std::exception_ptr error, PairOutcome outcome) {
                           reportFailure(error);
                           asio::dispatch(self->m_strand, [self, window, connection, outcome] {
                               self->pairingEnded(window, connection, outcome);
                           });
                       });
    }
}

void PortalServer::pairingEnded(const std::shared_ptr<Window>& window,
                                const std::shared_ptr<PortalConnection>& connection, PairOutcome outcome) {
    window->connections.erase(connection);
    window->handshakes.remove(connection);
    if (window != m_window) return;
    if (outcome == PairOutcome::paired) closeWindow(window);
    if (outcome == PairOutcome::refused && ++window->failed >= pairingFailureLimit) closeWindow(window);
}

asio::awaitable<PortalServer::PairOutcome> PortalServer::pair(std::shared_ptr<PortalConnection> connection,
                                                              std::shared_ptr<Window> window, std::string grantKey) {
    struct Wipe {
        std::string& text;
        ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
    } wipe{grantKey};
    auto self = shared_from_this();
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    const std::function<void()> heard = [self, window, connection] {
        asio::post(self->m_strand, [window, connection] { window->handshakes.heard(connection); });
    };
    const std::function<void()> answered = [self, window, connection] {
        asio::post(self->m_strand, [window, connection] { window->handshakes.answered(connection); });
    };
    try {
        co_await handshake(*connection, heard, answered);
        asio::post(self->m_strand, [window, connection] { window->handshakes.remove(connection); });
        // The code was right: the try it took is handed back, only failures count.
        ++*window->tries;
    } catch (const std::exception&) {
        // Only a peer that reached the key exchange tried a code: one that connects and
        // leaves, or never finishes, must not use up the window's attempts.
        const bool triedACode = SSL_get_psk_identity(connection->connection().native_handle()) != nullptr;
        connection->close();
        co_return triedACode ? PairOutcome::refused : PairOutcome::dropped;
    }
    PairOutcome outcome = PairOutcome::dropped;
    connection->watchIdle(m_limits.idle);
    try {
        const PortalFrame frame = co_await connection->receive();
        if (const auto* request = std::get_if<PortalPairRequest>(&frame.payload())) {
            const PortalFrame grant = PortalFrame::pairGrant(PortalPairGrant{grantKey, m_name});
            co_await connection->send(grant);
            if (auto paired = callbacks().paired) paired(request->device);
            outcome = PairOutcome::paired;
        }
    } catch (const std::exception&) {
    }
    connection->close();
    co_return outcome;
}

} // namespace velta::portal
