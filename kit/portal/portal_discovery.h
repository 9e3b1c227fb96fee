#pragma once

#include "portal/portal_addresses.h"
#include "portal/portal_endpoint.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velta::portal {

// One DNS-SD service published through the system's daemon (dns_sd.h), with a TXT record
// that can be replaced while it stays published. Withdrawn when destroyed.
// Thread safety: construct, update and destroy on `strand` only.
class PortalAdvertisement {
public:
    // A DNS-SD service name is at most 63 bytes.
    static constexpr std::size_t maxServiceName = 63;

    // Throws std::system_error when the daemon cannot be reached (std::errc::host_unreachable)
    // or refuses (a code for which isPublicationError holds, with the daemon's reason).
    // `name` is shortened to serviceName(name).
    PortalAdvertisement(asio::any_io_executor strand, const std::string& name, std::string_view type,
                        std::uint16_t port, const PortalAddresses::TxtRecord& txt);
    ~PortalAdvertisement();
    PortalAdvertisement(const PortalAdvertisement&) = delete;
    PortalAdvertisement& operator=(const PortalAdvertisement&) = delete;

    void update(const PortalAddresses::TxtRecord& txt);

    // `name` cut to maxServiceName bytes at a character boundary.
    static std::string serviceName(std::string_view name);
    static bool isPublicationError(const std::error_code& code);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Calls `changed` on `strand` about half a second after the last change of the computer's
// interfaces or IPv4 addresses (rtnetlink), so a burst of changes gives one call.
// Thread safety: construct and destroy on `strand` only.
class PortalAddressWatch {
public:
    static constexpr std::chrono::milliseconds settle{500};

    PortalAddressWatch(asio::any_io_executor strand, std::function<void()> changed);
    ~PortalAddressWatch();
    PortalAddressWatch(const PortalAddressWatch&) = delete;
    PortalAddressWatch& operator=(const PortalAddressWatch&) = delete;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Browses one service type (IPv4) and reports the whole current set, with each service's
// TXT record once it is known, on every change, an empty set included. The handler runs on
// the browser's own thread. Stops when destroyed.
class PortalBrowser {
public:
    using Handler = std::function<void(const std::vector<PortalBrowseResult>&)>;

    // Throws std::system_error when the daemon cannot be reached.
    PortalBrowser(std::string_view type, Handler handler);
    ~PortalBrowser();
    PortalBrowser(const PortalBrowser&) = delete;
    PortalBrowser& operator=(const PortalBrowser&) = delete;

    // The IPv4 address and port of one service instance. Throws std::system_error
    // (host_not_found) when it does not resolve within `timeout`; cancellable.
    static asio::awaitable<PortalEndpoint::HostPort> resolve(PortalEndpoint::Service service,
                                                             std::chrono::milliseconds timeout);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace velta::portal
