#pragma once

#include <cstdint>
#include <span>

namespace velta {

// One buffer of 32-bit float samples, interleaved: the stride between two samples of one
// channel is `channels`. A buffer list is a span of these; non-interleaved sound is a list
// of mono buffers.
struct AudioBuffer {
    std::uint32_t channels = 1;
    std::uint32_t byteSize = 0;
    float *data = nullptr;

    // At least one channel, whatever the buffer claims.
    std::uint32_t channelCount() const { return channels == 0 ? 1 : channels; }
    // Whole frames in the buffer; 0 when it holds less than one.
    std::uint32_t frames() const
    {
        return byteSize / (sizeof(float) * channelCount());
    }
};

} // namespace velta
