#pragma once

#include "portal/portal_endpoint.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velta::portal {

// The computer's direct addresses as it publishes them, and the phone's reading of them.
// None of these fail: whatever cannot be read only makes a list shorter.
struct PortalAddresses {
    static constexpr std::string_view ipKey = "ip";
    static constexpr std::string_view portKey = "port";
    // One DNS-SD TXT entry ("key=value") holds at most 255 bytes.
    static constexpr std::size_t maxTxtEntry = 255;

    using TxtRecord = std::vector<std::pair<std::string, std::string>>;

    // IPv4 addresses of interfaces that are up and not loopback, in interface-list order,
    // without link-local (169.254.x.x) addresses and without repeats.
    static std::vector<std::string> localIPv4();

    // "ip" then "port". The "ip" entry keeps, in order, the addresses that fit in one TXT
    // entry; it is present even when empty.
    static TxtRecord txtRecord(std::uint16_t port);
    static TxtRecord txtRecord(std::uint16_t port, const std::vector<std::string>& addresses);

    // Direct addresses first, the service itself last.
    static std::vector<PortalEndpoint> endpoints(const PortalBrowseResult& result);

    // Digits only with an optional leading "+", 0 to 65535.
    static std::optional<std::uint16_t> parsePort(std::string_view text);
};

} // namespace velta::portal
