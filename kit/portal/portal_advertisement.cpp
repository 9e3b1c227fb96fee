#include "portal/portal_discovery.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <dns_sd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace velta::portal {

namespace {

std::string txtBytes(const PortalAddresses::TxtRecord& txt) {
    std::string bytes;
    for (const auto& [key, value] : txt) {
        std::string entry = key + "=" + value;
        if (entry.size() > PortalAddresses::maxTxtEntry) entry.resize(PortalAddresses::maxTxtEntry);
        bytes.push_back(static_cast<char>(entry.size()));
        bytes += entry;
    }
    return bytes;
}

std::system_error dnsSdError(DNSServiceErrorType code, const char* what) {
    // The daemon's own codes mean nothing to a caller; "unreachable" is what they amount to.
    return std::system_error(std::make_error_code(std::errc::host_unreachable),
                             std::string(what) + " (DNS-SD " + std::to_string(code) + ")");
}

void registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*, const char*,
                void*) {
    // A renamed or failed registration changes nothing for the listener.
}

} // namespace

struct PortalAdvertisement::State {
    explicit State(asio::any_io_executor strand) : socket(std::move(strand)) {}
    DNSServiceRef ref = nullptr;
    asio::posix::stream_descriptor socket;

    static void watch(const std::shared_ptr<State>& state) {
        state->socket.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [state](const asio::error_code& ec) {
                                     if (ec || state->ref == nullptr) return;
                                     DNSServiceProcessResult(state->ref);
                                     watch(state);
                                 });
    }
};

PortalAdvertisement::PortalAdvertisement(asio::any_io_executor strand, const std::string& name,
                                         std::string_view type, std::uint16_t port,
                                         const PortalAddresses::TxtRecord& txt)
    : m_state(std::make_shared<State>(std::move(strand))) {
    const std::string record = txtBytes(txt);
    const std::string typeText(type);
    const DNSServiceErrorType error =
        DNSServiceRegister(&m_state->ref, 0, kDNSServiceInterfaceIndexAny, name.c_str(), typeText.c_str(),
                           nullptr, nullptr, htons(port), static_cast<std::uint16_t>(record.size()),
                           record.data(), registered, nullptr);
    if (error != kDNSServiceErr_NoError) {
        m_state->ref = nullptr;
        throw dnsSdError(error, "cannot publish the service");
    }
    const int fd = ::dup(DNSServiceRefSockFD(m_state->ref));
    if (fd < 0) {
        DNSServiceRefDeallocate(m_state->ref);
        m_state->ref = nullptr;
        throw std::system_error(errno, std::generic_category(), "dup");
    }
    m_state->socket.assign(fd);
    State::watch(m_state);
}

PortalAdvertisement::~PortalAdvertisement() {
    asio::error_code ignored;
    m_state->socket.close(ignored);
    if (m_state->ref != nullptr) DNSServiceRefDeallocate(m_state->ref);
    m_state->ref = nullptr;
}

void PortalAdvertisement::update(const PortalAddresses::TxtRecord& txt) {
    if (m_state->ref == nullptr) return;
    const std::string record = txtBytes(txt);
    // A null record reference names the service's own TXT record.
    DNSServiceUpdateRecord(m_state->ref, nullptr, 0, static_cast<std::uint16_t>(record.size()), record.data(), 0);
}

struct PortalAddressWatch::State {
    State(asio::any_io_executor strand, std::function<void()> callback)
        : socket(strand), timer(strand), changed(std::move(callback)) {}
    asio::posix::stream_descriptor socket;
    asio::steady_timer timer;
    std::function<void()> changed;
    bool closed = false;

    static void watch(const std::shared_ptr<State>& state) {
        state->socket.async_wait(asio::posix::stream_descriptor::wait_read, [state](const asio::error_code& ec) {
            if (ec || state->closed) return;
            // The messages only say that something changed; the record is rebuilt from scratch.
            char buffer[8192];
            while (::recv(state->socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
            state->timer.expires_after(settle);
            state->timer.async_wait([state](const asio::error_code& timerError) {
                if (!timerError && !state->closed) state->changed();
            });
            watch(state);
        });
    }
};

PortalAddressWatch::PortalAddressWatch(asio::any_io_executor strand, std::function<void()> changed)
    : m_state(std::make_shared<State>(std::move(strand), std::move(changed))) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "netlink");
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "netlink bind");
    }
    m_state->socket.assign(fd);
    State::watch(m_state);
}

PortalAddressWatch::~PortalAddressWatch() {
    m_state->closed = true;
    asio::error_code ignored;
    m_state->timer.cancel();
    m_state->socket.close(ignored);
}

} // namespace velta::portal
