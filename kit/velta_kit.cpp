/*
 * Defines the version text that the header only declares.
 */
#include "velta_kit.h"

namespace velta {

const std::string_view VeltaKit::version = "0.1.0";

} // namespace velta
