// Feeds arbitrary names, as a peer may offer them, to the name cleaning of the receiving
// side. Whatever comes in, what comes out must be one harmless path component.
#include "portal/portal_files.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace velta::portal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string name = PortalFiles::cleanName(text);

    if (name.empty() || name.size() > PortalFiles::maxName) __builtin_trap();
    if (name == "." || name == "..") __builtin_trap();
    if (name.front() == '.' || name.back() == '.' || name.front() == ' ' || name.back() == ' ') __builtin_trap();
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == ':' || byte < 0x20 || byte == 0x7F) __builtin_trap();
    }
    if (PortalFiles::isValidUtf8(text) && !PortalFiles::isValidUtf8(name)) __builtin_trap();
    if (PortalFiles::cleanName(name) != name) __builtin_trap();
    return 0;
}
