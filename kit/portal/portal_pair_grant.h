#pragma once

#include <string>

namespace velta::portal {

// Computer to phone, answering a pairing request: the transfer key in standard base64
// (44 characters, padding kept) and the computer's name.
struct PortalPairGrant {
    std::string key;
    std::string mac;

    bool operator==(const PortalPairGrant&) const = default;
};

} // namespace velta::portal
