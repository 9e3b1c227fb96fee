#pragma once

#include "portal/bytes.h"
#include "portal/portal_offer.h"
#include "portal/portal_pair_grant.h"
#include "portal/portal_pair_request.h"
#include "portal/portal_result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace velta::portal {

// One unit on the wire: a type byte, a 32-bit big-endian payload length and the payload.
// Pure data; reading and writing a stream of them is PortalConnection's job.
class PortalFrame {
public:
    static constexpr std::size_t headerSize = 5;
    // Inclusive, on write and on read: it bounds what one frame can make a reader allocate.
    static constexpr std::size_t maxPayload = 0x100000;
    // Senders cut file content into blocks of this size, well under the limit.
    static constexpr std::size_t chunkSize = 0x80000;

    struct Chunk {
        Bytes bytes;
        bool operator==(const Chunk&) const = default;
    };
    struct End {
        bool operator==(const End&) const = default;
    };

    // Case order of the protocol: offer, chunk, result, pairRequest, pairGrant, end.
    using Payload = std::variant<PortalOffer, Chunk, PortalResult, PortalPairRequest,
                                 PortalPairGrant, End>;

    enum class Type : std::uint8_t {
        offer = 0x01,
        chunk = 0x02,
        end = 0x03,
        result = 0x04,
        pairRequest = 0x10,
        pairGrant = 0x11,
    };

    struct Header {
        std::uint8_t type = 0;
        std::uint32_t length = 0;
        bool operator==(const Header&) const = default;
    };

    // An end frame. Only here because coroutine results must be default-constructible.
    PortalFrame() : m_payload(End{}) {}
    explicit PortalFrame(Payload payload) : m_payload(std::move(payload)) {}

    static PortalFrame offer(PortalOffer offer) { return PortalFrame(std::move(offer)); }
    static PortalFrame chunk(Bytes bytes) { return PortalFrame(Chunk{std::move(bytes)}); }
    static PortalFrame result(PortalResult result) { return PortalFrame(std::move(result)); }
    static PortalFrame pairRequest(PortalPairRequest request) { return PortalFrame(std::move(request)); }
    static PortalFrame pairGrant(PortalPairGrant grant) { return PortalFrame(std::move(grant)); }
    static PortalFrame end() { return PortalFrame(End{}); }

    const Payload& payload() const { return m_payload; }
    // Hands the payload over without copying it (a chunk's bytes are the big part).
    Payload takePayload() && { return std::move(m_payload); }
    Type type() const;

    // Header and payload, ready for the stream. Throws PortalError frameTooLarge when the
    // payload exceeds maxPayload.
    Bytes encoded() const;

    // Parses exactly headerSize bytes: malformed for another length, frameTooLarge for a
    // length above maxPayload. The type byte is not checked here: decode() rejects it only
    // after its payload was read, so the stream stays aligned on frame boundaries.
    static Header header(std::span<const std::uint8_t> bytes);

    // Builds a frame from a type byte and its complete payload. Throws PortalError malformed
    // for an unknown type, PortalJsonError for a message payload that does not decode.
    static PortalFrame decode(std::uint8_t type, std::span<const std::uint8_t> payload);

    bool operator==(const PortalFrame&) const = default;

private:
    Payload m_payload;
};

} // namespace velta::portal
