#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velta::portal {

// The name a peer gives for its device, as it is kept and shown: control characters
// (a NUL, a line break) become spaces, and the text is cut at a character boundary to at
// most maxGraphemes user-perceived characters and maxBytes bytes, so one letter carrying
// half a million combining marks costs no more than any other short name.
struct DeviceName {
    static constexpr std::size_t maxGraphemes = 64;
    static constexpr std::size_t maxBytes = 256;

    // Idempotent: a bounded name comes back unchanged.
    static std::string bounded(std::string_view raw);
};

} // namespace velta::portal
