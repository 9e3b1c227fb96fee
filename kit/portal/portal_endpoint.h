#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace velta::portal {

// Somewhere a connection can be opened to: a host text with a port (an address from the
// TXT record), or a DNS-SD service instance as a browser reports it.
struct PortalEndpoint {
    struct HostPort {
        std::string host;
        std::uint16_t port = 0;
        bool operator==(const HostPort&) const = default;
    };
    struct Service {
        std::string name;
        std::string type;
        std::string domain;
        bool operator==(const Service&) const = default;
    };

    std::variant<HostPort, Service> value;

    bool operator==(const PortalEndpoint&) const = default;
};

// One browse result: the service endpoint and, when the browser delivered one, its TXT
// record as key/value pairs.
struct PortalBrowseResult {
    std::optional<std::map<std::string, std::string>> txt;
    PortalEndpoint::Service service;
};

} // namespace velta::portal
