#pragma once

#include "portal/portal_kind.h"
#include "portal/portal_transition.h"
#include "portal/uuid.h"

#include <cstdint>
#include <string>

namespace velta::portal {

// Sender to receiver: announces one item.
struct PortalOffer {
    Uuid id;
    std::string name;
    PortalKind kind = PortalKind::file;
    std::int64_t size = 0;
    std::string sha256; // 64 lower-case hexadecimal digits
    PortalTransition transition = PortalTransition::ink;
    std::string device;

    bool operator==(const PortalOffer&) const = default;
};

} // namespace velta::portal
