#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velta {

// AES-256-GCM in its combined form: nonce (12) ‖ ciphertext ‖ tag (16), with no header.
// Callers own the buffers, so large payloads are sealed without extra copies.
// Stateless; safe from any thread.
struct AesGcm {
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;
    static constexpr std::size_t overhead = nonceSize + tagSize;

    // Seals under a fresh random nonce. `out` must be plaintext.size() + overhead long.
    // False when the key is not 32 bytes, `out` has the wrong size or OpenSSL fails.
    static bool seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                     std::span<std::uint8_t> out);
    // Opens a combined box. `out` must be combined.size() - overhead long. False when the
    // box is too short, the sizes do not fit, or the tag does not authenticate under `key`;
    // `out` then holds nothing meaningful.
    static bool open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> combined,
                     std::span<std::uint8_t> out);
    // A new random 256-bit key from the system's secure source; false when that fails.
    static bool newKey(std::span<std::uint8_t, keySize> out);
};

} // namespace velta
