/*
 * Publishes one service through the DNS-SD daemon and reports changes of the machine's network
 * addresses. The advertisement packs its key and value pairs into TXT wire format, both when it
 * registers and when it updates, while the address watch listens on a netlink socket and calls
 * back once a burst of changes has settled. The two do not call each other; joining them is up to
 * their owner. Each keeps its state in a shared State that its pending handlers also hold, so a
 * handler can still run after the owner is gone and must check for that. Nothing is locked, so
 * destruction and updates belong on the strand that runs the handlers.
 */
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

// Each entry is written as one length byte followed by its text: port=80 becomes the byte 7 and
// then those seven characters. An empty value still gives an entry, so "ip=" is the byte 3 and
// three characters.
std::string txtBytes(const PortalAddresses::TxtRecord& txt) {
    std::string bytes;
    for (const auto& [key, value] : txt) {
        std::string entry = key + "=" + value;
        // The length has to fit in one byte. A longer entry would wrap the count and make a reader
        // split the rest of the record in the wrong places.
        if (entry.size() > PortalAddresses::maxTxtEntry) entry.resize(PortalAddresses::maxTxtEntry);
        bytes.push_back(static_cast<char>(entry.size()));
        bytes += entry;
    }
    return bytes;
}

class DnsSdCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "dns-sd"; }
    std::string message(int code) const override {
        switch (code) {
        case kDNSServiceErr_BadParam: return "the daemon refused the service's name or record";
        case kDNSServiceErr_NameConflict: return "another computer publishes this name";
        case kDNSServiceErr_NoMemory: return "the daemon is out of memory";
        case kDNSServiceErr_Refused: return "the daemon refused to publish";
        case kDNSServiceErr_NotInitialized: return "the daemon is not ready";
        default: return "DNS-SD error " + std::to_string(code);
        }
    }
};

const DnsSdCategory& dnsSdCategory() {
    // Error categories compare by address, so there must be exactly one instance;
    // isPublicationError relies on it.
    static const DnsSdCategory category;
    return category;
}

std::system_error dnsSdError(DNSServiceErrorType code, const char* what) {
    // No daemon to talk to is told apart from a daemon that refused: the one needs the
    // daemon installed or started, the other says what it refused. Avahi's layer says
    // "unknown" when no daemon answers.
    if (code == kDNSServiceErr_Unknown) {
        // This code is in the generic category, not in dnsSdCategory, so isPublicationError
        // answers false for an absent daemon and true for a refusal.
        return std::system_error(std::make_error_code(std::errc::host_unreachable),
                                 std::string(what) + " (no DNS-SD daemon)");
    }
    return std::system_error(std::error_code(static_cast<int>(code), dnsSdCategory()), what);
}

void registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*, const char*,
                void*) {
    // A renamed or failed registration changes nothing for the listener.
}

} // namespace

struct PortalAdvertisement::State {
    explicit State(asio::any_io_executor strand) : socket(std::move(strand)) {}
    // Null once the advertisement is gone, which is how a late handler learns that it must not
    // touch the library.
    DNSServiceRef ref = nullptr;
    // Holds a duplicate of the library's descriptor, because asio closes what it owns and
    // DNSServiceRefDeallocate closes the library's own.
    asio::posix::stream_descriptor socket;

    // A wait fires once, so each handler arms the next. The captured pointer keeps State alive
    // until the last handler has run.
    static void watch(const std::shared_ptr<State>& state) {
        state->socket.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [state](const asio::error_code& ec) {
                                     // Closing the socket ends a pending wait with an error, but a
                                     // handler already queued as successful still arrives without
                                     // one; the null reference catches that case.
                                     if (ec || state->ref == nullptr) return;
                                     // This call blocks when there is nothing to read, so it is
                                     // made only after the socket was reported readable.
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
    const std::string shown = serviceName(name);
    // DNS-SD takes the port in network byte order, hence htons. The null domain and host stand for
    // the defaults, and the record carries its own length because it may contain zero bytes.
    const DNSServiceErrorType error =
        DNSServiceRegister(&m_state->ref, 0, kDNSServiceInterfaceIndexAny, shown.c_str(), typeText.c_str(),
                           nullptr, nullptr, htons(port), static_cast<std::uint16_t>(record.size()),
                           record.data(), registered, nullptr);
    if (error != kDNSServiceErr_NoError) {
        m_state->ref = nullptr;
        throw dnsSdError(error, "cannot publish the service");
    }
    const int fd = ::dup(DNSServiceRefSockFD(m_state->ref));
    // A constructor that throws never reaches its destructor, and State does not free the
    // reference itself, so it is released here.
    if (fd < 0) {
        DNSServiceRefDeallocate(m_state->ref);
        m_state->ref = nullptr;
        throw std::system_error(errno, std::generic_category(), "dup");
    }
    m_state->socket.assign(fd);
    State::watch(m_state);
}

std::string PortalAdvertisement::serviceName(std::string_view name) {
    if (name.size() <= maxServiceName) return std::string(name);
    // The cut must not split a UTF-8 character. If the limit falls between the two bytes C3 A9,
    // name[end] is A9, a continuation byte, so end steps back to C3 and the whole character is
    // dropped. The result may therefore be a few bytes shorter than the limit.
    std::size_t end = maxServiceName;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

bool PortalAdvertisement::isPublicationError(const std::error_code& code) {
    return code.category() == dnsSdCategory();
}

// The socket closes first, so that no wait is pending on the connection when it is freed. Clearing
// the reference afterwards serves handlers that are already queued and still hold State.
PortalAdvertisement::~PortalAdvertisement() {
    asio::error_code ignored;
    m_state->socket.close(ignored);
    if (m_state->ref != nullptr) DNSServiceRefDeallocate(m_state->ref);
    m_state->ref = nullptr;
}

// Replaces the whole record, so the caller passes all keys and not just the changed one. The last
// argument, a zero lifetime, leaves the choice to the daemon.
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
    // Cancelling does not recall a handler already queued as successful, so handlers check this
    // flag as well as their error code.
    bool closed = false;

    static void watch(const std::shared_ptr<State>& state) {
        state->socket.async_wait(asio::posix::stream_descriptor::wait_read, [state](const asio::error_code& ec) {
            if (ec || state->closed) return;
            // The messages only say that something changed; the record is rebuilt from scratch.
            char buffer[8192];
            // Drains the queue, since leftover messages would make the next wait fire at once. The
            // loop also ends when recv fails, as it does after the kernel's queue overflowed; the
            // timer is armed all the same, so lost messages do not lose the notification.
            while (::recv(state->socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
            // Setting a new expiry cancels the wait already pending, so a burst gives one call,
            // after a quiet spell of settle. Two changes half a settle apart lead to a single
            // call, one and a half settles after the first.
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
    // Subscribes to interfaces changing state and to IPv4 addresses coming or going; IPv6 changes
    // alone are not subscribed to.
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "netlink bind");
    }
    // From here the stream descriptor owns fd and closes it.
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
