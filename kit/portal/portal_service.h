#pragma once

#include <string_view>

namespace velta::portal {

// The DNS-SD service types of the two listeners.
struct PortalService {
    static constexpr std::string_view transfer = "_velta-portal._tcp";
    // Published only while a pairing window is open.
    static constexpr std::string_view pairing = "_velta-pair._tcp";
};

} // namespace velta::portal
