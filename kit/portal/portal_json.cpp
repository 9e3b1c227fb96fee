/*
 * Translates the four message payloads of a frame to JSON bytes and back. Encoding builds an
 * object and hands it to serialise(). Decoding first parses the whole payload into an object, then
 * pulls out each field by key through helpers that check its type and throw PortalJsonError on a
 * mismatch. The key texts are repeated in the encoder and decoder of a message, so both have to
 * change together. Keys that a decoder does not ask for are ignored, unless repeated.
 */
#include "portal/portal_json.h"

#include "portal/device_name.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <unordered_set>

namespace velta::portal {

using nlohmann::json;

namespace {

// An empty payload, or text left over after the value, fails inside the parser and is rethrown as
// PortalJsonError.
json parseObject(std::span<const std::uint8_t> payload) {
    json value;
    // A key given twice would be read as whichever copy one reader keeps: refused.
    std::unordered_set<std::string> keys;
    const json::parser_callback_t noRepeatedKeys = [&keys](int depth, json::parse_event_t event, json& parsed) {
        // Depth 1 means the keys of the outermost object; repeats inside nested objects are not
        // looked at. With {"ok":true,"ok":false} the second insert returns false and the message
        // is refused.
        if (event == json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second) {
            throw PortalJsonError("repeated key: " + parsed.get<std::string>().substr(0, 64));
        }
        // True keeps the parsed element; false would drop it from the result.
        return true;
    };
    try {
        value = json::parse(payload.begin(), payload.end(), noRepeatedKeys);
    } catch (const json::exception& error) {
        throw PortalJsonError(error.what());
    }
    // Valid JSON such as 5 or [] parses without error, so the shape needs its own check before
    // members are looked up.
    if (!value.is_object()) throw PortalJsonError("message is not a JSON object");
    return value;
}

// The reference points into `object`, which must outlive it.
const json& member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) throw PortalJsonError(std::string("missing key: ") + key);
    return *it;
}

std::string stringMember(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_string()) throw PortalJsonError(std::string("not a string: ") + key);
    return value.get<std::string>();
}

bool boolMember(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_boolean()) throw PortalJsonError(std::string("not a boolean: ") + key);
    return value.get<bool>();
}

std::int64_t int64Member(const json& object, const char* key) {
    const json& value = member(object, key);
    // Floats are refused even when integral, and an unsigned value above the signed range
    // must not wrap into a negative size.
    if (value.is_number_unsigned()) {
        // This test comes first because is_number_integer() is also true for unsigned values.
        // 9223372036854775807 passes, 9223372036854775808 is refused, and -5 is stored as signed
        // and returned further down as it is.
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw PortalJsonError(std::string("out of range: ") + key);
        }
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    throw PortalJsonError(std::string("not an integer: ") + key);
}

Uuid uuidMember(const json& object, const char* key) {
    const auto parsed = Uuid::parse(stringMember(object, key));
    if (!parsed) throw PortalJsonError(std::string("not a UUID: ") + key);
    return *parsed;
}

Bytes serialise(const json& object) {
    // Strings that are not valid UTF-8 (a Linux file name in another encoding) are written
    // with replacement characters rather than failing the whole transfer.
    const std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace);
    return Bytes(text.begin(), text.end());
}

} // namespace

// The kind and transition travel as their rawValue() texts, which decodeOffer() maps back through
// portalKind() and portalTransition().
Bytes PortalJson::encode(const PortalOffer& offer) {
    return serialise(json{
        {"id", offer.id.text()},
        {"name", offer.name},
        {"kind", rawValue(offer.kind)},
        {"size", offer.size},
        {"sha256", offer.sha256},
        {"transition", rawValue(offer.transition)},
        {"device", offer.device},
    });
}

Bytes PortalJson::encode(const PortalResult& result) {
    return serialise(json{{"id", result.id.text()}, {"ok", result.ok}, {"message", result.message}});
}

Bytes PortalJson::encode(const PortalPairRequest& request) {
    return serialise(json{{"device", request.device}});
}

Bytes PortalJson::encode(const PortalPairGrant& grant) {
    return serialise(json{{"key", grant.key}, {"mac", grant.mac}});
}

// The first field that fails decides the error, and no partly filled offer is returned. The
// content of sha256 and the sign of size are left as received; only their types are checked here.
PortalOffer PortalJson::decodeOffer(std::span<const std::uint8_t> payload) {
    const json object = parseObject(payload);
    PortalOffer offer;
    offer.id = uuidMember(object, "id");
    offer.name = stringMember(object, "name");
    const auto kind = portalKind(stringMember(object, "kind"));
    if (!kind) throw PortalJsonError("unknown kind");
    offer.kind = *kind;
    offer.size = int64Member(object, "size");
    offer.sha256 = stringMember(object, "sha256");
    const auto transition = portalTransition(stringMember(object, "transition"));
    if (!transition) throw PortalJsonError("unknown transition");
    offer.transition = *transition;
    // Only the device name is passed through DeviceName::bounded; the offer's `name` stays as the
    // peer sent it.
    offer.device = DeviceName::bounded(stringMember(object, "device"));
    return offer;
}

PortalResult PortalJson::decodeResult(std::span<const std::uint8_t> payload) {
    const json object = parseObject(payload);
    // Values are given by position, so they must follow the member order of PortalResult.
    return PortalResult{uuidMember(object, "id"), boolMember(object, "ok"),
                        stringMember(object, "message")};
}

PortalPairRequest PortalJson::decodePairRequest(std::span<const std::uint8_t> payload) {
    const json object = parseObject(payload);
    return PortalPairRequest{DeviceName::bounded(stringMember(object, "device"))};
}

PortalPairGrant PortalJson::decodePairGrant(std::span<const std::uint8_t> payload) {
    const json object = parseObject(payload);
    // Both values need only be strings to decode; their format is not examined here.
    return PortalPairGrant{stringMember(object, "key"), stringMember(object, "mac")};
}

} // namespace velta::portal
