/*
 * Turns a typed payload into one length-prefixed block of bytes and back. Writing takes the type
 * byte from the variant's current alternative. Reading has two steps: header() gives the type byte
 * and payload length, then decode() gets that byte with the complete payload. Message bodies are
 * left to PortalJson, while chunk bytes pass unchanged.
 */
#include "portal/portal_frame.h"

#include "portal/portal_error.h"
#include "portal/portal_json.h"

#include <type_traits>

namespace velta::portal {

PortalFrame::Type PortalFrame::type() const {
    return std::visit(
        [](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // An alternative added to Payload without its own branch here would be sent as an end
            // frame.
            if constexpr (std::is_same_v<T, PortalOffer>) return Type::offer;
            else if constexpr (std::is_same_v<T, Chunk>) return Type::chunk;
            else if constexpr (std::is_same_v<T, PortalResult>) return Type::result;
            else if constexpr (std::is_same_v<T, PortalPairRequest>) return Type::pairRequest;
            else if constexpr (std::is_same_v<T, PortalPairGrant>) return Type::pairGrant;
            else return Type::end;
        },
        m_payload);
}

Bytes PortalFrame::encoded() const {
    Bytes json;
    std::span<const std::uint8_t> body;
    if (const auto* chunkValue = std::get_if<Chunk>(&m_payload)) {
        body = chunkValue->bytes;
    } else if (!std::holds_alternative<End>(m_payload)) {
        json = std::visit(
            [](const auto& value) -> Bytes {
                using T = std::decay_t<decltype(value)>;
                // Not reached at run time, as both cases are handled above, but the visitor has to
                // compile for every alternative.
                if constexpr (std::is_same_v<T, Chunk> || std::is_same_v<T, End>) return {};
                else return PortalJson::encode(value);
            },
            m_payload);
        body = json;
    }
    if (body.size() > maxPayload) throw PortalError::frameTooLarge();

    // Narrowing loses nothing, since the check above keeps the size within 0x100000. A chunk of
    // 0x80000 bytes gets the header 02 00 08 00 00.
    const auto length = static_cast<std::uint32_t>(body.size());
    Bytes out;
    out.reserve(headerSize + body.size());
    out.push_back(static_cast<std::uint8_t>(type()));
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

PortalFrame::Header PortalFrame::header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != headerSize) throw PortalError::malformed();
    // Widened before shifting: a plain uint8_t is promoted to int, where a high first byte shifted
    // by 24 reaches the sign bit.
    const std::uint32_t length = std::uint32_t{bytes[1]} << 24 | std::uint32_t{bytes[2]} << 16 |
                                 std::uint32_t{bytes[3]} << 8 | std::uint32_t{bytes[4]};
    if (length > maxPayload) throw PortalError::frameTooLarge();
    return Header{bytes[0], length};
}

PortalFrame PortalFrame::decode(std::uint8_t type, std::span<const std::uint8_t> payload) {
    // There is no default, so an unknown byte falls out of the switch to the throw.
    switch (static_cast<Type>(type)) {
    case Type::offer: return PortalFrame(PortalJson::decodeOffer(payload));
    case Type::chunk: return chunk(Bytes(payload.begin(), payload.end()));
    case Type::end: return end(); // a payload, if any, means nothing here
    case Type::result: return PortalFrame(PortalJson::decodeResult(payload));
    case Type::pairRequest: return PortalFrame(PortalJson::decodePairRequest(payload));
    case Type::pairGrant: return PortalFrame(PortalJson::decodePairGrant(payload));
    }
    throw PortalError::malformed();
}

} // namespace velta::portal
