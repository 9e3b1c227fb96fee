/*
 * Passes each call on to an encoder obtained from the voice plugin in open(). Until an open() has
 * found the plugin, the other calls return false and error() gives the writer's own text instead
 * of the encoder's.
 */
#include "voice_notes/aac_file_writer.h"

#include "voice_notes/voice_codecs.h"

namespace velta {

AacFileWriter::AacFileWriter() = default;
AacFileWriter::~AacFileWriter() = default;

bool AacFileWriter::open(const QString &path, int sampleRate, int bitRate)
{
    VoiceCodecs *codecs = VoiceCodecs::load();
    if (!codecs) {
        // An old encoder left here would hide missingCodecs, since error() asks the encoder first.
        m_encoder.reset();
        m_error = missingCodecs;
        return false;
    }
    m_error.clear();
    m_encoder = codecs->aacEncoder();
    return m_encoder->open(path, sampleRate, bitRate);
}

bool AacFileWriter::write(std::span<const std::int16_t> samples)
{
    return m_encoder && m_encoder->write(samples);
}

bool AacFileWriter::finish()
{
    return m_encoder && m_encoder->finish();
}

bool AacFileWriter::isOpen() const
{
    return m_encoder && m_encoder->isOpen();
}

QString AacFileWriter::error() const
{
    return m_encoder ? m_encoder->error() : m_error;
}

} // namespace velta
