/*
 * Turns item kinds into lower-case words and back; parsing compares the text with the forward
 * mapping of each listed kind, so an unlisted kind never parses.
 */
#include "portal/portal_kind.h"

namespace velta::portal {

std::string_view rawValue(PortalKind kind) {
    switch (kind) {
    case PortalKind::file: return "file";
    case PortalKind::photo: return "photo";
    case PortalKind::video: return "video";
    case PortalKind::text: return "text";
    }
    return {};
}

std::optional<PortalKind> portalKind(std::string_view raw) {
    for (PortalKind kind : allPortalKinds) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

} // namespace velta::portal
