#pragma once

#include "platform/audio_buffer.h"
#include "audio/spectrum_buffer.h"

#include <kiss_fftr.h>

#include <array>
#include <span>
#include <vector>

namespace velta {

// Turns the tapped sound into five levels 0…1, low to high, and publishes them in a
// SpectrumBuffer after every block of 1024 samples of the first channel (blocks do not
// overlap). Each band's mean power maps linearly from -70 dB (0) to -15 dB (1); a level
// falls back by 0.82 per block at most.
//
// Thread safety: one thread only (the audio thread) once created; it touches nothing
// shared but the buffer. Everything is allocated at creation.
class SpectrumAnalyzer {
public:
    static constexpr int size = 1024;
    static constexpr std::array<int, 6> edges{2, 6, 16, 43, 120, 256};
    static constexpr float soundThreshold = 0.02f;
    static constexpr float decay = 0.82f;

    explicit SpectrumAnalyzer(SpectrumBuffer &output);
    ~SpectrumAnalyzer();
    SpectrumAnalyzer(const SpectrumAnalyzer &) = delete;
    SpectrumAnalyzer &operator=(const SpectrumAnalyzer &) = delete;

    void process(std::span<const AudioBuffer> input);

    int filled() const { return m_filled; }

private:
    std::array<float, 5> analyze();

    kiss_fftr_cfg m_fft = nullptr;
    std::array<float, size> m_window{};
    std::array<float, size> m_block{};
    std::array<float, size> m_windowed{};
    std::vector<kiss_fft_cpx> m_bins;
    std::array<float, size / 2> m_power{};
    std::array<float, 5> m_smoothed{};
    int m_filled = 0;
    SpectrumBuffer &m_output;
};

} // namespace velta
