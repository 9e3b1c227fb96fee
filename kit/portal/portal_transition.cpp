/*
 * Gives each arrival animation its raw value, title and symbol name, and finds an animation again
 * from its raw value. The search reuses rawValue, so the text of a case is written once for both
 * directions.
 */
#include "portal/portal_transition.h"

namespace velta::portal {

std::string_view rawValue(PortalTransition transition) {
    switch (transition) {
    case PortalTransition::ink: return "ink";
    case PortalTransition::paperPlane: return "paperPlane";
    case PortalTransition::volcano: return "volcano";
    case PortalTransition::rainbow: return "rainbow";
    }
    // Reached only by a value outside the enumerators, such as one cast from a number.
    return {};
}

std::optional<PortalTransition> portalTransition(std::string_view raw) {
    // A case left out of allPortalTransitions would have a raw value but never be found here.
    for (PortalTransition transition : allPortalTransitions) {
        if (rawValue(transition) == raw) return transition;
    }
    return std::nullopt;
}

std::string_view title(PortalTransition transition) {
    switch (transition) {
    case PortalTransition::ink: return "Velta";
    case PortalTransition::paperPlane: return "Avión de papel";
    case PortalTransition::volcano: return "Volcán";
    case PortalTransition::rainbow: return "Arcoíris";
    }
    return {};
}

std::string_view symbol(PortalTransition transition) {
    switch (transition) {
    case PortalTransition::ink: return "drop.fill";
    case PortalTransition::paperPlane: return "paperplane.fill";
    case PortalTransition::volcano: return "mountain.2.fill";
    case PortalTransition::rainbow: return "rainbow";
    }
    return {};
}

} // namespace velta::portal
