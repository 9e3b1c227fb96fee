// Feeds arbitrary bytes through the reading side of a frame: header, then decode of the
// rest as its payload. Whatever decodes must survive encode and decode unchanged.
#include "portal/portal_error.h"
#include "portal/portal_frame.h"
#include "portal/portal_json.h"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace velta::portal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (size < PortalFrame::headerSize) {
        try {
            (void)PortalFrame::header(input);
            __builtin_trap(); // a short header must never parse
        } catch (const PortalError&) {
        }
        return 0;
    }
    try {
        (void)PortalFrame::header(input.first(PortalFrame::headerSize));
    } catch (const PortalError&) {
    }
    PortalFrame frame;
    try {
        frame = PortalFrame::decode(data[0], input.subspan(PortalFrame::headerSize));
    } catch (const PortalError&) {
        return 0;
    } catch (const PortalJsonError&) {
        return 0;
    }
    Bytes bytes;
    try {
        bytes = frame.encoded();
    } catch (const PortalError&) {
        return 0; // a payload over the limit; the header check keeps such frames off the wire
    }
    const auto header = PortalFrame::header(std::span(bytes).first(PortalFrame::headerSize));
    if (header.length != bytes.size() - PortalFrame::headerSize) __builtin_trap();
    if (!(PortalFrame::decode(header.type, std::span(bytes).subspan(PortalFrame::headerSize)) == frame)) {
        __builtin_trap();
    }
    return 0;
}
