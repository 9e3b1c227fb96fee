/*
 * Finds services through the Avahi daemon and turns one of them into an IPv4 address and port.
 * Each browser and each resolve call has its own client and its own poll thread, and Avahi's
 * callbacks run on that thread. Browsing keeps a map of what was seen and hands the full list to
 * the handler after each change, while resolving passes its first answer through a channel to the
 * waiting coroutine. Avahi objects are created either before the thread starts or inside a
 * callback, which is why the code takes no lock. Teardown stops the thread before anything it uses
 * is freed.
 */
#include "portal/portal_discovery.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

namespace velta::portal {

namespace {

// The code is host_unreachable whatever Avahi reported; the actual cause is only in the message
// text.
std::system_error avahiError(int code, const char* what) {
    return std::system_error(std::make_error_code(std::errc::host_unreachable),
                             std::string(what) + ": " + avahi_strerror(code));
}

std::map<std::string, std::string> readTxt(AvahiStringList* list) {
    std::map<std::string, std::string> txt;
    for (; list != nullptr; list = avahi_string_list_get_next(list)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        // Avahi allocates key and value for the caller, hence the two frees below. A key without
        // "=" comes back with a null value and is stored as an empty string; the explicit size
        // keeps values that contain zero bytes whole.
        if (avahi_string_list_get_pair(list, &key, &value, &size) != 0) continue;
        // The first of repeated keys counts, as DNS-SD readers do.
        txt.emplace(key, value != nullptr ? std::string(value, size) : std::string());
        avahi_free(key);
        avahi_free(value);
    }
    return txt;
}

// The threaded poll and its client, torn down in the right order.
struct Avahi {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;

    Avahi() {
        poll = avahi_threaded_poll_new();
        if (poll == nullptr) throw avahiError(AVAHI_ERR_NO_MEMORY, "avahi");
        int error = 0;
        // Without flags, creating the client fails right away when the daemon is not running, so a
        // missing daemon surfaces here and not later in a callback.
        client = avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
        if (client == nullptr) {
            // The constructor is about to throw, so nobody else will free the poll. There is no
            // destructor here: once constructed, the owner must call stop().
            avahi_threaded_poll_free(poll);
            throw avahiError(error, "cannot reach the DNS-SD daemon");
        }
    }
    // After this the client belongs to the poll thread. Code on other threads must create its
    // browsers and resolvers before calling it.
    void start() {
        if (avahi_threaded_poll_start(poll) != 0) {
            stop();
            throw avahiError(AVAHI_ERR_FAILURE, "avahi thread");
        }
    }
    // Stops the thread first, so that no callback runs while objects are freed.
    void stop() {
        // A second call does nothing, so stop() may follow a failed start() that already cleaned
        // up. It waits for the poll thread to end and therefore must not be called from an Avahi
        // callback.
        if (poll == nullptr) return;
        avahi_threaded_poll_stop(poll);
        if (client != nullptr) avahi_client_free(client);
        avahi_threaded_poll_free(poll);
        poll = nullptr;
        client = nullptr;
    }
};

} // namespace

struct PortalBrowser::State {
    Avahi avahi;
    Handler handler;
    AvahiServiceBrowser* browser = nullptr;
    using Id = std::tuple<AvahiIfIndex, std::string, std::string, std::string>;
    struct Entry {
        PortalBrowseResult result;
        // Null when Avahi could not create it; the service is then still listed, just without a
        // TXT record from this interface.
        AvahiServiceResolver* resolver = nullptr;
    };
    std::map<Id, Entry> entries; // on the poll thread only

    void report() {
        // One service seen on several interfaces is one result.
        std::vector<PortalBrowseResult> results;
        // Maps a service to its index in results and not to a pointer, because push_back may move
        // the elements.
        std::map<std::tuple<std::string, std::string, std::string>, std::size_t> seen;
        for (const auto& [id, entry] : entries) {
            const auto key = std::make_tuple(entry.result.service.name, entry.result.service.type,
                                             entry.result.service.domain);
            const auto [at, fresh] = seen.emplace(key, results.size());
            // Say "Desk" is seen on interfaces 2 and 3 and only 3 has resolved. The entry for 2
            // becomes results[0] without a record, then the entry for 3 finds index 0 taken and
            // lends its record. When both have one, the lower interface's record stays.
            if (fresh) results.push_back(entry.result);
            else if (!results[at->second].txt) results[at->second].txt = entry.result.txt;
        }
        if (handler) handler(results);
    }

    static void resolved(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                         const char* name, const char* type, const char* domain, const char*,
                         const AvahiAddress*, uint16_t, AvahiStringList* txt, AvahiLookupResultFlags,
                         void* context) {
        auto* state = static_cast<State*>(context);
        // A failed lookup leaves the entry as it was, so the service stays listed with the last
        // record read, if there was one.
        if (event != AVAHI_RESOLVER_FOUND) return;
        const auto found = state->entries.find(Id{interface, name, type, domain});
        if (found == state->entries.end()) return;
        found->second.result.txt = readTxt(txt);
        state->report();
    }

    static void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* context) {
        auto* state = static_cast<State*>(context);
        if (event == AVAHI_BROWSER_NEW) {
            const Id id{interface, name, type, domain};
            // A repeated announcement must not open a second resolver for the same entry, as the
            // map could only keep track of one.
            if (state->entries.count(id) != 0) return;
            Entry entry;
            entry.result.service = PortalEndpoint::Service{name, type, domain};
            // The resolver stays open and reports again when the TXT record changes.
            entry.resolver = avahi_service_resolver_new(state->avahi.client, interface, protocol, name, type,
                                                        domain, AVAHI_PROTO_INET, AvahiLookupFlags(0), resolved,
                                                        state);
            // Storing the entry after creating its resolver loses no answer: callbacks run on this
            // same thread, so resolved cannot run before browsed returns.
            state->entries.emplace(id, std::move(entry));
            // The service is reported now, before its TXT record is known; resolved reports the
            // list again once the record arrives.
            state->report();
        } else if (event == AVAHI_BROWSER_REMOVE) {
            const auto found = state->entries.find(Id{interface, name, type, domain});
            if (found == state->entries.end()) return;
            // Erasing the entry does not free the resolver, and one left open would keep calling
            // back for a service that is gone.
            if (found->second.resolver != nullptr) avahi_service_resolver_free(found->second.resolver);
            state->entries.erase(found);
            state->report();
        }
    }
};

PortalBrowser::PortalBrowser(std::string_view type, Handler handler) : m_state(std::make_shared<State>()) {
    m_state->handler = std::move(handler);
    const std::string typeText(type);
    // Avahi gets a plain pointer to State. It stays valid because the destructor stops the thread
    // before m_state is released, and the handler is set beforehand because callbacks may come as
    // soon as the thread starts.
    m_state->browser = avahi_service_browser_new(m_state->avahi.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                 typeText.c_str(), nullptr, AvahiLookupFlags(0), State::browsed,
                                                 m_state.get());
    if (m_state->browser == nullptr) {
        // Read before stop(), which frees the client that holds the error.
        const int error = avahi_client_errno(m_state->avahi.client);
        m_state->avahi.stop();
        throw avahiError(error, "cannot browse");
    }
    m_state->avahi.start();
}

// Waits for a running callback to finish, so no handler call follows destruction. For the same
// reason the handler itself must not destroy the browser.
PortalBrowser::~PortalBrowser() {
    // Freeing the client frees its browser and resolvers.
    m_state->avahi.stop();
}

asio::awaitable<PortalEndpoint::HostPort> PortalBrowser::resolve(PortalEndpoint::Service service,
                                                                 std::chrono::milliseconds timeout) {
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, PortalEndpoint::HostPort)>;
    struct Lookup {
        Avahi avahi;
        std::unique_ptr<Channel> channel;
        bool answered = false; // on the poll thread only
        // The body runs before the members are destroyed, so the poll thread has ended by the time
        // the channel goes away.
        ~Lookup() { avahi.stop(); }

        static void resolved(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                             const char*, const char*, const char*, const char*, const AvahiAddress* address,
                             uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* context) {
            auto* lookup = static_cast<Lookup*>(context);
            // The resolver stays open and may call again; only its first answer counts, even if
            // that is a failure.
            if (lookup->answered) return;
            lookup->answered = true;
            if (event != AVAHI_RESOLVER_FOUND || address == nullptr || address->proto != AVAHI_PROTO_INET) {
                lookup->channel->try_send(asio::error::host_not_found, PortalEndpoint::HostPort{});
                return;
            }
            char text[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(text, sizeof text, address);
            // Avahi delivers the port in host byte order, so it is passed on unconverted. try_send
            // does not block the poll thread.
            lookup->channel->try_send(asio::error_code{}, PortalEndpoint::HostPort{text, port});
        }
    };

    const auto executor = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<Lookup>();
    // Room for one answer, because it may arrive after start() but before the coroutine begins to
    // receive; with no buffer that answer would be lost.
    lookup->channel = std::make_unique<Channel>(executor, 1);
    if (avahi_service_resolver_new(lookup->avahi.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                   service.name.c_str(), service.type.c_str(),
                                   service.domain.empty() ? nullptr : service.domain.c_str(), AVAHI_PROTO_INET,
                                   AvahiLookupFlags(0), Lookup::resolved, lookup.get()) == nullptr) {
        throw std::system_error(asio::error::host_not_found);
    }
    lookup->avahi.start();

    asio::steady_timer timer(executor);
    timer.expires_after(timeout);
    // Timeout and answer use the same channel, and the coroutine takes whichever comes first. The
    // handler holds the Lookup so that the channel still exists when the timer fires.
    timer.async_wait([lookup](const asio::error_code& ec) {
        if (!ec) lookup->channel->try_send(asio::error::timed_out, PortalEndpoint::HostPort{});
    });
    auto [ec, found] = co_await lookup->channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    // Otherwise the timer's handler would keep the Lookup, and with it a poll thread, until the
    // timeout ran out.
    timer.cancel();
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    // A timeout and a failed lookup look the same to the caller.
    if (ec) throw std::system_error(asio::error::host_not_found);
    co_return found;
}

} // namespace velta::portal
