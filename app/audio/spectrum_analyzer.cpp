/*
 * Gathers the first channel's samples into a block that carries over between calls, and each time
 * it fills, windows and transforms it and reduces the spectrum to five band levels. Those are
 * smoothed against the previous block's and published with a flag telling whether sound was heard.
 */
#include "audio/spectrum_analyzer.h"

#include <kiss_fftr.h>

#include <cmath>
#include <numbers>

namespace velta {

namespace {

// KissFFT's forward transform is the plain DFT sum; the levels are scaled for a packed
// real FFT whose bins are twice that sum, so each bin's power counts four times.
constexpr float kPackedPowerScale = 4.0f;
constexpr double kPowerNormal = 1.0 / (double(SpectrumAnalyzer::size) * SpectrumAnalyzer::size); // 2^-20

} // namespace

// A real transform of 1024 samples writes 513 bins, so m_bins needs the extra one.
SpectrumAnalyzer::SpectrumAnalyzer(SpectrumBuffer &output)
    : m_fft(kiss_fftr_alloc(size, 0, nullptr, nullptr))
    , m_bins(size / 2 + 1)
    , m_output(output)
{
    for (int n = 0; n < size; ++n)
        m_window[n] = float(0.5 * (1 - std::cos(2 * std::numbers::pi * n / size)));
}

SpectrumAnalyzer::~SpectrumAnalyzer()
{
    kiss_fftr_free(m_fft);
}

void SpectrumAnalyzer::process(std::span<const AudioBuffer> input)
{
    if (input.empty() || input[0].data == nullptr)
        return;
    const AudioBuffer &in = input[0];
    const std::uint32_t channels = in.channelCount();
    const std::uint32_t frames = in.frames();
    for (std::uint32_t j = 0; j < frames; ++j) {
        m_block[m_filled++] = in.data[j * channels];
        if (m_filled == size) {
            m_filled = 0;
            const auto levels = analyze();
            bool heard = false;
            for (float level : levels)
                heard = heard || level > soundThreshold;
            // The levels are already smoothed: after a full bar, `heard` stays true for 19 silent
            // blocks (0.82^19 ≈ 0.023).
            m_output.publish(levels, heard, SpectrumBuffer::Clock::now());
        }
    }
}

std::array<float, 5> SpectrumAnalyzer::analyze()
{
    for (int n = 0; n < size; ++n)
        m_windowed[n] = m_block[n] * m_window[n];
    kiss_fftr(m_fft, m_windowed.data(), m_bins.data());
    for (int k = 0; k < size / 2; ++k)
        m_power[k] = kPackedPowerScale * (m_bins[k].r * m_bins[k].r + m_bins[k].i * m_bins[k].i);
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        double sum = 0;
        for (int k = edges[i]; k < edges[i + 1]; ++k)
            sum += m_power[k];
        const double mean = sum / (edges[i + 1] - edges[i]);
        // The 1e-12 keeps the logarithm finite: silence gives -120 dB, about -0.91 here, then
        // clamped to 0.
        float level = float((10 * std::log10(mean * kPowerNormal + 1e-12) + 70) / 55);
        level = level <= 0 ? 0 : std::min(level, 1.0f);
        const float fallen = decay * m_smoothed[i];
        // A NaN level fails this comparison, so the decayed value stands and NaN never enters
        // m_smoothed.
        m_smoothed[i] = level > fallen ? level : fallen;
    }
    return m_smoothed;
}

} // namespace velta
