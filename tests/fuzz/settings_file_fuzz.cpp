// Feeds arbitrary bytes, as another program or a damaged disk may leave them, to the
// reading of the settings file. Whatever reads must write back and read again with the
// same keys.
#include "platform/linux/files/defaults_json.h"

#include <cstddef>
#include <cstdint>

using namespace velta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const DefaultsJson::Decoded decoded = DefaultsJson::decode(bytes);
    if (!decoded.readable) return 0;
    const DefaultsJson::Decoded again = DefaultsJson::decode(DefaultsJson::encode(decoded.values));
    if (!again.readable || again.values.keys() != decoded.values.keys()) __builtin_trap();
    return 0;
}
