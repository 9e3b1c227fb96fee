/*
 * Converts between bytes and base64 text, three bytes to four digits, by way of a 24-bit group.
 * Encoding serves both alphabets, while decoding takes only the standard one and returns nothing
 * at the first departure from it.
 */
#include "portal/base64.h"

namespace velta::portal {

namespace {

constexpr char standardDigits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlSafeDigits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of standardDigits. "=" gives -1 like any foreign character, so decode refuses padding
// anywhere but in the places it has counted.
int digitValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

std::string Base64::encode(std::span<const std::uint8_t> bytes, Alphabet alphabet) {
    const char* digits = alphabet == Alphabet::standard ? standardDigits : urlSafeDigits;
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve 8 characters, the exact padded length.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16 |
                                    std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out.push_back(digits[group >> 18 & 63]);
        out.push_back(digits[group >> 12 & 63]);
        out.push_back(digits[group >> 6 & 63]);
        out.push_back(digits[group & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero. One byte, 0x4D, gives the digits 19 and 16, so "TQ=="
        // in the standard alphabet and "TQ" in the other.
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(digits[group >> 18 & 63]);
        out.push_back(digits[group >> 12 & 63]);
        if (rest == 2) out.push_back(digits[group >> 6 & 63]);
        if (alphabet == Alphabet::standard) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::optional<Bytes> Base64::decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = 1;
    if (text.size() >= 2 && text[text.size() - 2] == '=') padding = 2;
    // Refuses a "=" followed by another character at the end, as in "TQ=E".
    if (padding == 2 && text.back() != '=') return std::nullopt;

    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t digits = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            // Shifts for padding places too, so the bytes sit at the same bits in a short group as
            // in a full one.
            group <<= 6;
            if (j >= digits) continue;
            const int value = digitValue(text[i + j]);
            if (value < 0) return std::nullopt;
            group |= static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (digits >= 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (digits == 4) out.push_back(static_cast<std::uint8_t>(group));
        // Bits that no output byte carries must be zero, so each byte string has one text.
        if (digits == 3 && (group & 0xFF) != 0) return std::nullopt;
        // Two digits carry 12 bits for one byte, so 4 are left over: "TQ==" passes and "TR==" is
        // refused.
        if (digits == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    }
    return out;
}

} // namespace velta::portal
