#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace velta::portal {

// The arrival animation the sender chose. The receiver only looks at the case; title and
// symbol serve the sender's picker.
enum class PortalTransition { ink, paperPlane, volcano, rainbow };

// The order in which a sender lists them.
inline constexpr std::array<PortalTransition, 4> allPortalTransitions{
    PortalTransition::ink, PortalTransition::paperPlane, PortalTransition::volcano,
    PortalTransition::rainbow};

std::string_view rawValue(PortalTransition transition);
// Exact, case-sensitive match of a raw value; anything else gives no transition.
std::optional<PortalTransition> portalTransition(std::string_view rawValue);
std::string_view title(PortalTransition transition);
std::string_view symbol(PortalTransition transition);

} // namespace velta::portal
