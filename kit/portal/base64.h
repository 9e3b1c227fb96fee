#pragma once

#include "portal/bytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velta::portal {

// RFC 4648 base64. Written here rather than taken from OpenSSL because OpenSSL's block
// decoder counts the padding as data and accepts line breaks and spaces.
struct Base64 {
    enum class Alphabet {
        standard, // "+" and "/", padded with "=" to a multiple of 4
        urlSafe,  // "-" and "_", no padding
    };

    static std::string encode(std::span<const std::uint8_t> bytes,
                              Alphabet alphabet = Alphabet::standard);

    // Strict reading of the standard form: length a multiple of 4, "=" only as the last one
    // or two characters, no other characters, unused trailing bits zero.
    static std::optional<Bytes> decode(std::string_view text);
};

} // namespace velta::portal
