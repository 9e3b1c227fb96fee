#pragma once

#include "models/eq_settings.h"

#include <QString>

#include <optional>
#include <vector>

namespace velta {

// Routes the followed player's sound through the equalizer and the spectrum analyser.
//
// For now this holds only the interface and the state the store hands it: routing,
// measuring and equalizing are not built yet and nothing here touches the audio. The
// now-playing store already calls follow() after every update, so the audio side can be
// filled in behind this interface without changing its callers.
class ProcessTap {
public:
    // Follow `bundleID` (none = follow nothing) with these equalizer settings. Only a
    // change of player or of the on/off switch will rebuild the route; new gains alone
    // will only redesign the filter.
    void follow(const std::optional<QString> &bundleID, const EQSettings &equalizer);

    const std::optional<QString> &bundleID() const { return m_bundleID; }
    bool equalizing() const { return m_equalizing; }
    const std::vector<float> &gains() const { return m_gains; }

private:
    std::optional<QString> m_bundleID;
    bool m_equalizing = false;
    std::vector<float> m_gains;
};

} // namespace velta
