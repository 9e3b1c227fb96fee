#pragma once

#include <string_view>

namespace velta {

// The kit's namespace type; it only carries the version text.
struct VeltaKit {
    static const std::string_view version;
};

} // namespace velta
