/*
 * Fetches the voice plugin and records in an atomic flag, readable from any thread, that an answer
 * came, be it codecs or null.
 */
#include "voice_notes/voice_codecs.h"

#include "platform/platform.h"

#include <atomic>

namespace velta {

namespace {

std::atomic<bool> voiceCodecsAnswered{false};

} // namespace

VoiceCodecs *VoiceCodecs::load()
{
    auto *codecs = qobject_cast<VoiceCodecs *>(Platform::featurePlugin(QStringLiteral("voice")));
    voiceCodecsAnswered.store(true, std::memory_order_release);
    return codecs;
}

bool VoiceCodecs::loadAnswered()
{
    return voiceCodecsAnswered.load(std::memory_order_acquire);
}

} // namespace velta
