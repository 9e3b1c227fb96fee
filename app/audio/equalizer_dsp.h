#pragma once

#include "platform/audio_buffer.h"
#include "models/eq_settings.h"

#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace velta {

// The ten-band equalizer run on the tapped sound: a cascade of peaking biquads, one per
// band of EQSettings::frequencies, a preamp that keeps boosts from raising the peak, and a
// hard clip to -1…1.
//
// Thread safety: update() is called from the main thread, process() from the audio
// thread only. The design is swapped as a whole under a lock that process() merely
// tries: while a new design is being installed the sound passes through unfiltered (still
// clipped), so the audio thread never waits. The delay lines belong to the audio thread
// and survive redesigns.
class EqualizerDSP {
public:
    static constexpr std::size_t sections = EQSettings::frequencies.size();

    // b0, b1, b2, a1, a2 of one section, normalised by a0.
    struct Section {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    };

    // The peaking sections for these gains (dB, one per band) at sample rate `fs`; each
    // band's frequency is capped at 0.45 × fs.
    static std::array<Section, sections> design(std::span<const float> gains, double fs);
    // The linear gain that brings the cascade's loudest frequency back to 0 dB; 1 when the
    // cascade nowhere boosts. Taken from the cascade's response, not from the largest band
    // gain, because neighbouring boosted bands add up.
    static float preamp(const std::array<Section, sections> &cascade, double fs);

    EqualizerDSP();
    ~EqualizerDSP();
    EqualizerDSP(const EqualizerDSP &) = delete;
    EqualizerDSP &operator=(const EqualizerDSP &) = delete;

    // Designs and installs a new filter. Refused (false, previous design kept) unless
    // there is exactly one gain per band and the design is finite.
    bool update(std::span<const float> gains, double sampleRate);

    // Filters the first input buffer into output channels 0 and 1 (a mono input feeds
    // both), clears further output channels and clips. An input without data leaves the
    // output untouched. Never allocates, never waits.
    void process(std::span<const AudioBuffer> input, std::span<const AudioBuffer> output);

    // The installed preamp, or nothing before the first design. Main thread.
    std::optional<float> currentPreamp();

private:
    struct Filter {
        // Each section divided by its b0 (b1/b0, b2/b0, a1, a2), so a sample passes a
        // section with one addition; the b0s are gathered in `gain` with the preamp.
        std::array<std::array<float, 4>, sections> coefficients;
        float gain = 1;
        float preamp = 1;
    };

    std::mutex m_lock;
    std::unique_ptr<Filter> m_filter;
    // Two state values per section for each of the two channels that carry sound.
    std::array<std::array<float, 2 * sections>, 2> m_delays{};
};

} // namespace velta
