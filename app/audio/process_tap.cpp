#include "audio/process_tap.h"

namespace velta {

void ProcessTap::follow(const std::optional<QString> &bundleID, const EQSettings &equalizer)
{
    m_bundleID = bundleID;
    m_equalizing = bundleID.has_value() && equalizer.enabled;
    if (m_equalizing)
        m_gains = equalizer.gains;
}

} // namespace velta
