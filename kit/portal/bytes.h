#pragma once

#include <cstdint>
#include <vector>

namespace velta::portal {

// Raw bytes as they travel on the wire or come out of a digest.
using Bytes = std::vector<std::uint8_t>;

} // namespace velta::portal
