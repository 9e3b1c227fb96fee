/*
 * Leaves the decoding to the voice plugin; without the plugin the result is none, as for an
 * unreadable file.
 */
#include "voice_notes/audio_file_reader.h"

#include "voice_notes/voice_codecs.h"

namespace velta::AudioFileReader {

std::optional<std::vector<std::int16_t>> readMono(const QString &path, int sampleRate)
{
    VoiceCodecs *codecs = VoiceCodecs::load();
    if (!codecs)
        return std::nullopt;
    return codecs->readMono(path, sampleRate);
}

} // namespace velta::AudioFileReader
