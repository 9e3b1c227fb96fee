// Feeds arbitrary text to the pairing QR reader and to the base64 decoder. A reading that
// succeeds must give a 32-byte key and must come back unchanged through qrString.
#include "portal/base64.h"
#include "portal/portal_security.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace velta::portal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto decoded = Base64::decode(text)) {
        // Strict decoding: only the canonical text of a byte string is accepted.
        if (Base64::encode(*decoded) != text) __builtin_trap();
    }

    const auto pairing = PortalSecurity::parseQR(text);
    if (!pairing) return 0;
    if (pairing->key.size() != 32) __builtin_trap();
    const auto again = PortalSecurity::parseQR(PortalSecurity::qrString(pairing->key, pairing->mac));
    if (!again || !(*again == *pairing)) __builtin_trap();
    return 0;
}
