#pragma once

#include "portal/bytes.h"
#include "portal/portal_delivery.h"
#include "portal/portal_offer.h"
#include "portal/portal_result.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velta::portal {

class PortalConnection;
class PortalAdvertisement;
class PortalAddressWatch;

// The computer's end of the transfer protocol: the transfer listener, keyed by the
// long-term transfer key, and the pairing window, a listener keyed by a six-digit code that
// hands that key to one phone. Every accepted transfer connection is served in a coroutine of
// its own; received files go into `folder`, text goes to onDelivery.
//
// Thread safety: every member function may be called from any thread. All mutable state
// lives on one strand of the given executor; disk writes and hashing run on two threads of
// the server's own. Callbacks are called from the strands of connections and of the server,
// never under a lock of ours; an owner that touches a user interface hops to its own thread.
class PortalServer : public std::enable_shared_from_this<PortalServer> {
    struct Key {};

public:
    struct Limits {
        std::chrono::milliseconds handshake{10'000};
        // With no byte from the peer while a frame is awaited.
        std::chrono::milliseconds idle{60'000};
        // Connections that have proven the key; one more is refused with a result frame.
        std::size_t connections = 16;
        // Connections still in their handshake, in all and from one address. Past either
        // limit a newcomer pushes out the handshake least far along from the address holding
        // the most (from its own address past that address's limit), so keyless peers at a
        // few addresses can never keep a paired phone out. A handshake whose peer answered
        // our ServerHello, which a peer without the key never does in time, is never pushed
        // out for a newcomer: when only such ones are left, the newcomer is turned away
        // (closed before any TLS byte) and its sender tries again.
        std::size_t handshaking = 32;
        std::size_t handshakingPerAddress = 16;
        // A hello newer than this counts as further along than a bare connection; an older
        // one whose peer has not answered since has stalled. A real peer answers within a
        // round trip.
        std::chrono::milliseconds progressing{2'000};
        // Where the listeners bind; all IPv4 interfaces unless a test keeps them on loopback.
        asio::ip::address address = asio::ip::address_v4::any();
    };
    // Text is read into memory to be delivered, so its offers are limited.
    static constexpr std::int64_t maxText = 16 << 20;
    // The answers for what failed on this computer rather than on the way.
    static constexpr std::string_view wroteNothing = "No se pudo escribir en el ordenador.";
    static constexpr std::string_view storedNothing = "No se pudo guardar en el ordenador.";

    static std::shared_ptr<PortalServer> create(asio::any_io_executor executor, Bytes key,
                                                std::filesystem::path folder, std::string name,
                                                Limits limits);
    static std::shared_ptr<PortalServer> create(asio::any_io_executor executor, Bytes key,
                                                std::filesystem::path folder, std::string name) {
        return create(std::move(executor), std::move(key), std::move(folder), std::move(name), Limits{});
    }
    PortalServer(Key, asio::any_io_executor executor, Bytes key, std::filesystem::path folder,
                 std::string name, Limits limits);
    ~PortalServer();

    // Set these before start(); a change later takes effect at the next call.
    void setOnDelivery(std::function<void(const PortalDelivery&)> callback);
    void setOnProgress(std::function<void(const PortalOffer&, double)> callback);
    void setOnPaired(std::function<void(const std::string& device)> callback);
    void setOnPairingClosed(std::function<void()> callback);
    // Every transfer that ends without a delivery, with the result the peer was sent (or
    // would have been sent, had the connection held), so an owner can end its "receiving".
    void setOnTransferFailed(std::function<void(const PortalOffer&, const PortalResult&)> callback);

    std::optional<std::uint16_t> port() const;
    std::optional<std::uint16_t> pairingPort() const;
    const std::filesystem::path& folder() const { return m_folder; }
    const std::string& name() const { return m_name; }
    // All zeros once stop() has run on the server's strand.
    std::span<const std::uint8_t> key() const { return m_key; }

    // Opens the transfer listener and, with `advertise`, publishes it over DNS-SD with the
    // computer's addresses, republished after address changes. Throws std::system_error when
    // the listener or the publication cannot be set up; a second start is refused.
    asio::awaitable<void> start(bool advertise);
    // Closes the listeners, hangs up every accepted connection (a transfer in progress ends
    // as failed), closes the pairing window and wipes the key. Final: a later openPairing
    // throws.
    void stop();
    // Stops the threads that hash and write received chunks and waits for the chunk each
    // may be on: after it no thread of the server's own touches the executor. For an owner
    // about to destroy the executor's context, after stop(); never from the executor's
    // threads. Transfers still running never hear of their chunks again.
    void halt();

    // Closes any open window, then opens one keyed by `code` for `timeoutSeconds`. Completes
    // once it listens; throws like start().
    asio::awaitable<void> openPairing(std::string code, double timeoutSeconds, bool advertise);
    // onPairingClosed follows when a window was open.
    void closePairing();

    // The first free name for `name` in `folder`.
    static std::filesystem::path uniqueURL(const std::filesystem::path& folder, std::string_view name);

    // The server's private folder of partial files (0700), inside the receive folder (or its
    // nearest existing parent); made again for a transfer that finds it gone. For tests.
    std::filesystem::path scratch() const;

private:
    struct Callbacks {
        std::function<void(const PortalDelivery&)> delivery;
        std::function<void(const PortalOffer&, double)> progress;
        std::function<void(const std::string&)> paired;
        std::function<void()> pairingClosed;
        std::function<void(const PortalOffer&, const PortalResult&)> failed;
    };
    struct Window;
    class Transfer;

    // Connections in their handshake, oldest first, with when each was first heard from.
    class Handshakes {
    public:
        // Takes in a connection just accepted from `from`; returns those to hang up on to
        // keep within `limits`, the newcomer last when it is turned away itself.
        std::vector<std::shared_ptr<PortalConnection>> add(std::shared_ptr<PortalConnection> connection,
                                                           const asio::ip::address& from, const Limits& limits);
        // The peer's first byte is here.
        void heard(const std::shared_ptr<PortalConnection>& connection);
        // The peer answered our ServerHello.
        void answered(const std::shared_ptr<PortalConnection>& connection);
        void remove(const std::shared_ptr<PortalConnection>& connection);

    private:
        struct Pending {
            std::shared_ptr<PortalConnection> connection;
            asio::ip::address from;
            std::optional<std::chrono::steady_clock::time_point> heard;
            bool answered = false;
        };
        std::list<Pending> m_pending;
    };

    Callbacks callbacks() const;

    asio::awaitable<void> startOnStrand(bool advertise);
    asio::awaitable<void> openPairingOnStrand(std::string code, double timeoutSeconds, bool advertise);
    void stopNow();
    // By value: the caller's pointer may be m_window itself, which this resets.
    void closeWindow(std::shared_ptr<Window> window);
    void refreshRecords();

    asio::awaitable<void> acceptTransfers(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
    asio::awaitable<void> acceptPairings(std::shared_ptr<Window> window);
    asio::awaitable<void> serve(std::shared_ptr<PortalConnection> connection);
    asio::awaitable<void> refuse(PortalConnection& connection);
    // On m_strand: whether a connection that finished its handshake may go on.
    bool admit(const std::shared_ptr<PortalConnection>& connection);
    asio::awaitable<bool> admitOnStrand(std::shared_ptr<PortalConnection> connection);
    void forget(const std::shared_ptr<PortalConnection>& connection);
    enum class PairOutcome { paired, refused, dropped };
    asio::awaitable<PairOutcome> pair(std::shared_ptr<PortalConnection> connection, std::shared_ptr<Window> window,
                                      std::string grantKey);
    void pairingEnded(const std::shared_ptr<Window>& window, const std::shared_ptr<PortalConnection>& connection,
                      PairOutcome outcome);
    asio::awaitable<PortalResult> receive(const PortalOffer& offer, PortalConnection& connection);
    asio::awaitable<PortalResult> deliver(const std::filesystem::path& file, const PortalOffer& offer,
                                          asio::any_io_executor network);

    // `heard` is called once the peer's first byte is there, `answered` once it answered our
    // ServerHello (with what only a peer with the key goes on to finish).
    asio::awaitable<void> handshake(PortalConnection& connection, std::function<void()> heard,
                                    std::function<void()> answered);
    asio::awaitable<void> handshakeSteps(PortalConnection& connection, std::function<void()> heard,
                                         std::function<void()> answered);
    // A new partial file's path, in the private folder made again (with the receive folder)
    // when the receive folder went away or moved; none, with `why`, when it cannot be made.
    std::optional<std::filesystem::path> scratchFile(const PortalOffer& offer, std::string& why);

    asio::any_io_executor m_executor;
    asio::strand<asio::any_io_executor> m_strand;
    // One thread each, so that every transfer's chunks are hashed and written in order.
    asio::thread_pool m_hashing{1};
    asio::thread_pool m_writing{1};
    // Wiped by stop().
    Bytes m_key;
    const std::filesystem::path m_folder;
    const std::string m_name;
    const Limits m_limits;
    // m_scratch, open and locked while the server uses it; set when m_scratch is made.
    mutable std::mutex m_scratchGuard;
    int m_scratchLock = -1;
    std::filesystem::path m_scratch;
    // Private folders replaced while the server ran, removed with it.
    std::vector<int> m_earlierScratch;
    std::atomic<std::uint64_t> m_transfers{0};

    mutable std::mutex m_callbackLock;
    Callbacks m_callbacks;
    std::atomic<std::int32_t> m_port{-1};
    std::atomic<std::int32_t> m_pairingPort{-1};

    // On m_strand only.
    bool m_started = false;
    bool m_stopped = false;
    std::shared_ptr<asio::ip::tcp::acceptor> m_listener;
    std::shared_ptr<Window> m_window;
    std::set<std::shared_ptr<PortalConnection>> m_connections;
    Handshakes m_handshakes;
    std::set<std::shared_ptr<PortalConnection>> m_admitted;
    std::unique_ptr<PortalAdvertisement> m_advertisement;
    std::unique_ptr<PortalAddressWatch> m_addressWatch;
};

} // namespace velta::portal
