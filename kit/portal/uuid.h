#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velta::portal {

// A 128-bit identifier in its canonical 8-4-4-4-12 text form.
class Uuid {
public:
    Uuid() = default;
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : m_bytes(bytes) {}

    // Accepts exactly the 36-character canonical form, hexadecimal digits in either case.
    static std::optional<Uuid> parse(std::string_view text);

    // Canonical form in upper case, the way the other side writes it too.
    std::string text() const;

    const std::array<std::uint8_t, 16>& bytes() const { return m_bytes; }

    bool operator==(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> m_bytes{};
};

} // namespace velta::portal
