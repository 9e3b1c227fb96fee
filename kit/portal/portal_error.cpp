/*
 * Pairs the fixed error codes with their Spanish sentences and builds rejections that carry their
 * own text, busy being a rejection recognised by that text.
 */
#include "portal/portal_error.h"

#include <utility>

namespace velta::portal {

namespace {

std::string describe(PortalError::Code code) {
    switch (code) {
    // A rejection has no fixed sentence; rejected() supplies one.
    case PortalError::Code::rejected: return {};
    case PortalError::Code::malformed: return "Datos no válidos.";
    case PortalError::Code::frameTooLarge: return "Bloque demasiado grande.";
    case PortalError::Code::closed: return "Se cortó la conexión.";
    case PortalError::Code::integrity: return "El archivo llegó dañado.";
    case PortalError::Code::unpaired: return "Empareja primero tu iPhone con el ordenador.";
    case PortalError::Code::noMac: return "No encuentro tu ordenador en esta red.";
    }
    return {};
}

} // namespace

PortalError::PortalError(Code code) : PortalError(code, describe(code)) {}

PortalError::PortalError(Code code, std::string description)
    : m_code(code), m_description(std::move(description)) {}

PortalError PortalError::busy() {
    return rejected("El ordenador está recibiendo demasiados envíos a la vez. Inténtalo en un momento.");
}

// Equality covers code and text, so a rejection rebuilt from the same sentence also counts as
// busy, while one differing character makes it an ordinary rejection.
bool PortalError::isBusy() const { return *this == busy(); }

// Rethrowing is how the held type is found; `error` must not be null.
bool PortalError::isBusy(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PortalError& portal) {
        return portal.isBusy();
    } catch (...) {
        return false;
    }
}

PortalError PortalError::rejected(std::string message) {
    return PortalError(Code::rejected, std::move(message));
}

} // namespace velta::portal
