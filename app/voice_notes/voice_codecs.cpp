#include "voice_notes/voice_codecs.h"

#include "platform/platform.h"

namespace velta {

VoiceCodecs *VoiceCodecs::load()
{
    return qobject_cast<VoiceCodecs *>(Platform::featurePlugin(QStringLiteral("voice")));
}

} // namespace velta
