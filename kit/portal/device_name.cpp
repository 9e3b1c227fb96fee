#include "portal/device_name.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

namespace velta::portal {

namespace {

// Code point at `i` and its length in bytes; {0, 0} for a byte that starts no character.
std::pair<std::uint32_t, std::size_t> nameCodePointAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return {0, 0};
    std::uint32_t point = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t j = 1; j < length; ++j) {
        const auto next = static_cast<unsigned char>(text[i + j]);
        if ((next & 0xC0) != 0x80) return {0, 0};
        point = point << 6 | (next & 0x3F);
    }
    if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF)) ||
        (point >= 0xD800 && point <= 0xDFFF)) {
        return {0, 0};
    }
    return {point, length};
}

bool isNameControl(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

} // namespace

std::string DeviceName::bounded(std::string_view raw) {
    // Only a window a little past maxBytes is ever looked at, enough to see whether the
    // grapheme at the byte bound goes on.
    constexpr std::size_t window = maxBytes + 32;
    std::string text;
    text.reserve(std::min(raw.size(), window));
    for (std::size_t i = 0; i < raw.size();) {
        auto [point, length] = nameCodePointAt(raw, i);
        std::string_view piece = raw.substr(i, length);
        if (length == 0) {
            piece = "\xEF\xBF\xBD"; // not UTF-8: the replacement character
            length = 1;
        } else if (isNameControl(point)) {
            piece = " ";
        }
        if (text.size() + piece.size() > window) break;
        text.append(piece);
        i += length;
    }
    if (text.size() <= maxBytes && text.size() < maxGraphemes) return text;
    // Whole graphemes that end within maxBytes, at most maxGraphemes of them.
    std::size_t end = 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
        ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status), &ubrk_close);
    if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), utext.get(), &status);
    if (U_SUCCESS(status)) {
        std::size_t count = 0;
        for (int32_t boundary = ubrk_next(breaks.get()); boundary != UBRK_DONE && count < maxGraphemes;
             boundary = ubrk_next(breaks.get()), ++count) {
            if (static_cast<std::size_t>(boundary) > maxBytes) break;
            end = static_cast<std::size_t>(boundary);
        }
    }
    if (end == 0) {
        // One grapheme longer than the bound (a letter under a thousand marks), or no ICU:
        // cut at the last character boundary that fits.
        end = std::min(text.size(), maxBytes);
        while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    text.resize(end);
    return text;
}

} // namespace velta::portal
