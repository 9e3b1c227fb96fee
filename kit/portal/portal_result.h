#pragma once

#include "portal/uuid.h"

#include <string>

namespace velta::portal {

// Receiver to sender: answers one offer with a Spanish message for the sender.
struct PortalResult {
    Uuid id;
    bool ok = false;
    std::string message;

    bool operator==(const PortalResult&) const = default;
};

} // namespace velta::portal
