#pragma once

#include <cstdint>
#include <span>

namespace velta {

// Fills `out` from the kernel's secure random source (getrandom), waiting only until that
// source is first seeded. False when it fails. Keys are drawn here rather than from
// OpenSSL's generator, whose set-up a program that only stores a key never needs.
bool systemRandom(std::span<std::uint8_t> out);

} // namespace velta
