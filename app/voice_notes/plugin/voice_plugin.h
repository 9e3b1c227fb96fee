#pragma once

#include "voice_notes/voice_codecs.h"

#include <QObject>

namespace velta {

// The voice plugin's root object: FFmpeg for the notes' audio, pocketsphinx for their
// words.
class VoicePlugin final : public QObject, public VoiceCodecs {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VeltaVoiceCodecs_iid)
    Q_INTERFACES(velta::VoiceCodecs)
public:
    std::unique_ptr<AudioEncoder> aacEncoder() override;
    std::optional<std::vector<std::int16_t>> readMono(const QString &path, int sampleRate) override;
    std::optional<QList<Transcript::Segment>> recognise(const std::vector<std::int16_t> &audio,
                                                       const SpeechTranscriber::Model &model,
                                                       const QDeadlineTimer &deadline) override;
};

} // namespace velta
