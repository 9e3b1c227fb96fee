#pragma once

#include "portal/bytes.h"

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velta::portal {

// Every cryptographic decision of the transfer protocol. Stateless; safe from any thread.
// There are no certificates: both ends prove they hold the same 32-byte key through TLS-PSK.
struct PortalSecurity {
    // HKDF labels of the pairing key. Both apps must use these exact bytes.
    static constexpr std::string_view pairingSalt = "velta-portal-pairing-v1";
    static constexpr std::string_view pairingInfo = "psk";
    // The PSK identity every connection uses.
    static constexpr std::string_view identity = "velta";
    // The one cipher suite, TLS_PSK_WITH_AES_128_GCM_SHA256 (0x00A8).
    static constexpr std::string_view cipher = "PSK-AES128-GCM-SHA256";
    static constexpr int keepAliveIdleSeconds = 5;

    // A fresh 32-byte transfer key from the system's secure random source.
    static Bytes newKey();
    // Six decimal digits drawn uniformly from 000000 to 999999.
    static std::string pairingCode();
    // The pairing PSK for a code: HKDF-SHA256 over the code's bytes with the labels above.
    // Any string is accepted; a wrong code simply derives a key the other side does not hold.
    static Bytes pairingKey(std::string_view code);
    static Bytes hkdfSha256(std::span<const std::uint8_t> inputKey, std::span<const std::uint8_t> salt,
                            std::span<const std::uint8_t> info, std::size_t length);

    struct Pairing {
        Bytes key;
        std::string mac;
        bool operator==(const Pairing&) const = default;
    };
    // velta-portal://pair?k=<url-safe base64 key, no padding>&n=<percent-encoded name>
    static std::string qrString(std::span<const std::uint8_t> key, std::string_view mac);
    // No value for any text that is not such a URL with a `k` of exactly 32 bytes.
    static std::optional<Pairing> parseQR(std::string_view text);

    // 64 lower-case hexadecimal digits. The file form reads 1 MiB at a time and throws
    // std::system_error when the file cannot be opened or read.
    static std::string sha256(const std::filesystem::path& file);
    static std::string sha256(std::span<const std::uint8_t> bytes);

    // TLS 1.2 only, the one PSK suite, no certificate, no renegotiation, no session tickets
    // or resumption. Each call makes an independent context holding its own copy of the key.
    // The server accepts no identity but `identity`; with `tries`, only as many key
    // exchanges as it holds, each taking one whatever its outcome.
    static std::shared_ptr<asio::ssl::context> clientContext(std::span<const std::uint8_t> key,
                                                             std::string_view identity);
    static std::shared_ptr<asio::ssl::context> serverContext(std::span<const std::uint8_t> key,
                                                             std::string_view identity,
                                                             std::shared_ptr<std::atomic<int>> tries = {});

    // Keep-alive on with a 5 s idle time; interval and probe count stay at the system's.
    static void enableKeepAlive(asio::ip::tcp::socket& socket);
};

} // namespace velta::portal
