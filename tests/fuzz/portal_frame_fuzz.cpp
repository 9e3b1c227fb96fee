// Feeds arbitrary bytes through the reading side of a frame: header, then decode of the
// rest as its payload. Whatever decodes must survive encode and decode unchanged, and a
// device name read from an offer or a pairing request is bounded and free of controls.
#include "portal/device_name.h"
#include "portal/portal_error.h"
#include "portal/portal_frame.h"
#include "portal/portal_json.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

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
    const std::string* device = nullptr;
    if (const auto* offer = std::get_if<PortalOffer>(&frame.payload())) device = &offer->device;
    if (const auto* request = std::get_if<PortalPairRequest>(&frame.payload())) device = &request->device;
    if (device) {
        if (device->size() > DeviceName::maxBytes) __builtin_trap();
        for (const char c : *device) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) __builtin_trap();
        }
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
