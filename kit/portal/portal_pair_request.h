#pragma once

#include <string>

namespace velta::portal {

// Phone to computer on the pairing service.
struct PortalPairRequest {
    std::string device;

    bool operator==(const PortalPairRequest&) const = default;
};

} // namespace velta::portal
