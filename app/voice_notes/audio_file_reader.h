#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace velta::AudioFileReader {

// The whole audio of a file as 16-bit mono samples at `sampleRate`; none when the file
// cannot be read or decoded.
std::optional<std::vector<std::int16_t>> readMono(const QString &path, int sampleRate);

} // namespace velta::AudioFileReader
