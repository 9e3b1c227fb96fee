#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace velta::portal {

// What an offered item is.
enum class PortalKind { file, photo, video, text };

inline constexpr std::array<PortalKind, 4> allPortalKinds{
    PortalKind::file, PortalKind::photo, PortalKind::video, PortalKind::text};

std::string_view rawValue(PortalKind kind);
// Exact, case-sensitive match of a raw value; anything else gives no kind.
std::optional<PortalKind> portalKind(std::string_view rawValue);

} // namespace velta::portal
