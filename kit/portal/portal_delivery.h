#pragma once

#include "portal/portal_offer.h"

#include <filesystem>
#include <string>
#include <variant>

namespace velta::portal {

// What one successful transfer hands to the server's owner.
struct PortalDelivery {
    // Already moved to its final place in the receive folder.
    struct File {
        std::filesystem::path url;
        PortalOffer offer;
        bool operator==(const File&) const = default;
    };
    struct Text {
        std::string content;
        PortalOffer offer;
        bool operator==(const Text&) const = default;
    };

    std::variant<File, Text> value;

    const PortalOffer& offer() const {
        return std::visit([](const auto& item) -> const PortalOffer& { return item.offer; }, value);
    }
    bool operator==(const PortalDelivery&) const = default;
};

} // namespace velta::portal
