#pragma once

#include "portal/bytes.h"
#include "portal/portal_offer.h"
#include "portal/portal_pair_grant.h"
#include "portal/portal_pair_request.h"
#include "portal/portal_result.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace velta::portal {

// A message payload that is not the JSON object its frame type promises. Distinct from
// PortalError on purpose: callers treat it like any other receive failure.
class PortalJsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// JSON coding of the four messages. Reading is strict: every key present with its JSON type,
// unknown keys ignored, `size` a JSON integer within the signed 64-bit range.
struct PortalJson {
    static Bytes encode(const PortalOffer& offer);
    static Bytes encode(const PortalResult& result);
    static Bytes encode(const PortalPairRequest& request);
    static Bytes encode(const PortalPairGrant& grant);

    static PortalOffer decodeOffer(std::span<const std::uint8_t> payload);
    static PortalResult decodeResult(std::span<const std::uint8_t> payload);
    static PortalPairRequest decodePairRequest(std::span<const std::uint8_t> payload);
    static PortalPairGrant decodePairGrant(std::span<const std::uint8_t> payload);
};

} // namespace velta::portal
