#pragma once

#include "voice_notes/speech_transcriber.h"

#include <QDeadlineTimer>
#include <QtPlugin>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velta {

// One audio file being encoded as AAC in MPEG-4 (.m4a). One thread feeds one encoder.
class AudioEncoder {
public:
    virtual ~AudioEncoder() = default;
    virtual bool open(const QString &path, int sampleRate, int bitRate) = 0;
    virtual bool write(std::span<const std::int16_t> samples) = 0;
    virtual bool finish() = 0;
    virtual bool isOpen() const = 0;
    virtual QString error() const = 0;
};

// What voice notes need of FFmpeg and pocketsphinx. Those libraries are large and a note
// is taken now and then, so they live in a plugin of their own ("voice"), loaded at the
// first note rather than at every start.
class VoiceCodecs {
public:
    virtual ~VoiceCodecs() = default;

    virtual std::unique_ptr<AudioEncoder> aacEncoder() = 0;
    // The whole audio of a file as 16-bit mono samples at `sampleRate`.
    virtual std::optional<std::vector<std::int16_t>> readMono(const QString &path, int sampleRate) = 0;
    // The words of 16 kHz mono `audio` under `model`; none when recognition failed or
    // `deadline` passed.
    virtual std::optional<QList<Transcript::Segment>> recognise(const std::vector<std::int16_t> &audio,
                                                               const SpeechTranscriber::Model &model,
                                                               const QDeadlineTimer &deadline) = 0;

    // The plugin's codecs; none when it is missing. Slow the first time in a process.
    static VoiceCodecs *load();
    // Whether load() has answered in this process, so that calling it now does not wait.
    static bool loadAnswered();
};

} // namespace velta

#define VeltaVoiceCodecs_iid "org.velta.VoiceCodecs/1"
Q_DECLARE_INTERFACE(velta::VoiceCodecs, VeltaVoiceCodecs_iid)
