#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <span>

namespace velta {

class AudioEncoder;

// Writes 16-bit mono samples as AAC in an MPEG-4 audio file (.m4a), encoding as the
// samples come, through the voice plugin's encoder. Not thread-safe: one thread feeds one
// writer.
class AacFileWriter {
public:
    AacFileWriter();
    ~AacFileWriter();
    AacFileWriter(const AacFileWriter &) = delete;
    AacFileWriter &operator=(const AacFileWriter &) = delete;

    // Creates the file; false (with error()) when it cannot, also when the voice plugin
    // is missing (`missingCodecs`).
    bool open(const QString &path, int sampleRate, int bitRate = 96000);
    bool write(std::span<const std::int16_t> samples);
    // Encodes what is left and completes the file; false when anything failed on the way.
    bool finish();
    bool isOpen() const;
    QString error() const;

    inline static const QString missingCodecs = QStringLiteral("voice plugin missing");

private:
    std::unique_ptr<AudioEncoder> m_encoder;
    QString m_error;
};

} // namespace velta
