/*
 * Collects this machine's IPv4 addresses, packs them with a port into a TXT record, and turns a
 * browsed record back into endpoints to try. Both directions share the two keys and the
 * comma-separated list, so a change to the format must be made in txtRecord and endpoints
 * together.
 */
#include "portal/portal_addresses.h"

#include <algorithm>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

namespace velta::portal {

std::vector<std::string> PortalAddresses::localIPv4() {
    std::vector<std::string> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Whether the interface is running is not looked at, nor its name.
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        // An interface can be listed without an address, so the pointer is tested before the
        // family is read. The family test also makes the sockaddr_in size below correct.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        char host[1025] = {};
        if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                        NI_NUMERICHOST) != 0) {
            continue;
        }
        const std::string text(host);
        // Link-local addresses, which a host assigns itself when it gets no other, are left out.
        if (text.starts_with("169.254.")) continue;
        if (std::find(result.begin(), result.end(), text) != result.end()) continue;
        result.push_back(text);
    }
    // Frees the whole list, so the loop above skips entries with continue and must not return
    // early.
    freeifaddrs(list);
    return result;
}

PortalAddresses::TxtRecord PortalAddresses::txtRecord(std::uint16_t port) {
    return txtRecord(port, localIPv4());
}

PortalAddresses::TxtRecord PortalAddresses::txtRecord(std::uint16_t port,
                                                      const std::vector<std::string>& addresses) {
    // A longer entry would be cut or refused by DNS-SD; an address that does not fit is
    // left out and the next, shorter one may still go in.
    const std::size_t room = maxTxtEntry - ipKey.size() - 1;
    std::string ip;
    for (const std::string& address : addresses) {
        // The comma counts towards the room, but only from the second address on.
        const std::size_t added = address.size() + (ip.empty() ? 0 : 1);
        if (address.empty() || ip.size() + added > room) continue;
        if (!ip.empty()) ip.push_back(',');
        ip += address;
    }
    // The address entry is present even when no address was found or fitted; endpoints then takes
    // no host from it.
    return {{std::string(ipKey), ip}, {std::string(portKey), std::to_string(port)}};
}

// Accepts one leading plus and any number of leading zeros: "+8080" gives 8080, "0" gives 0, while
// "+", "-1" and "65536" give nothing.
std::optional<std::uint16_t> PortalAddresses::parsePort(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps the value small enough that the next multiplication
        // cannot overflow, however long the text is.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::vector<PortalEndpoint> PortalAddresses::endpoints(const PortalBrowseResult& result) {
    std::vector<PortalEndpoint> candidates;
    if (result.txt) {
        const auto ip = result.txt->find(std::string(ipKey));
        const auto port = result.txt->find(std::string(portKey));
        if (ip != result.txt->end() && port != result.txt->end()) {
            if (const auto parsed = parsePort(port->second)) {
                // Pieces are not trimmed: one with stray spaces simply fails in the race.
                std::string_view rest = ip->second;
                while (!rest.empty()) {
                    const std::size_t comma = rest.find(',');
                    const std::string_view piece = rest.substr(0, comma);
                    if (!piece.empty()) {
                        candidates.push_back({PortalEndpoint::HostPort{std::string(piece), *parsed}});
                    }
                    // Leaving here matters: npos + 1 wraps to 0, so the next line would remove
                    // nothing and the loop would not end.
                    if (comma == std::string_view::npos) break;
                    rest.remove_prefix(comma + 1);
                }
            }
        }
    }
    // Added whatever the record holds, so the list is never empty and the service comes after the
    // addresses.
    candidates.push_back({result.service});
    return candidates;
}

} // namespace velta::portal
