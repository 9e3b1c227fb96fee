#include "audio/equalizer_dsp.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace velta {

namespace {

constexpr double kQ = 1.41;
constexpr double kCapFraction = 0.45;
// Frequencies at which the cascade's response is looked at for the preamp, besides the
// band centres: log-spaced from 10 Hz to just below Nyquist.
constexpr int kResponsePoints = 256;

double magnitude(const std::array<EqualizerDSP::Section, EqualizerDSP::sections> &cascade, double f, double fs)
{
    const double w = 2 * std::numbers::pi * f / fs;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    double m = 1;
    for (const auto &s : cascade)
        m *= std::abs((s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2));
    return m;
}

void clip(float *data, std::uint32_t stride, std::uint32_t frames)
{
    for (std::uint32_t j = 0; j < frames; ++j) {
        float &v = data[j * stride];
        v = std::clamp(v, -1.0f, 1.0f);
    }
}

} // namespace

std::array<EqualizerDSP::Section, EqualizerDSP::sections> EqualizerDSP::design(std::span<const float> gains,
                                                                                 double fs)
{
    std::array<Section, sections> cascade{};
    for (std::size_t i = 0; i < sections && i < gains.size(); ++i) {
        const double f0 = std::min(EQSettings::frequencies[i], kCapFraction * fs);
        const double a = std::pow(10.0, gains[i] / 40.0);
        const double w0 = 2 * std::numbers::pi * f0 / fs;
        const double alpha = std::sin(w0) / (2 * kQ);
        const double a0 = 1 + alpha / a;
        cascade[i] = Section{(1 + alpha * a) / a0, -2 * std::cos(w0) / a0, (1 - alpha * a) / a0, -2 * std::cos(w0) / a0,
                             (1 - alpha / a) / a0};
    }
    return cascade;
}

float EqualizerDSP::preamp(const std::array<Section, sections> &cascade, double fs)
{
    const double nyquist = fs / 2;
    double loudest = 1;
    for (double f : EQSettings::frequencies)
        loudest = std::max(loudest, magnitude(cascade, std::min(f, kCapFraction * fs), fs));
    const double low = std::log(10.0), high = std::log(nyquist * 0.999);
    for (int n = 0; n < kResponsePoints; ++n)
        loudest = std::max(loudest, magnitude(cascade, std::exp(low + (high - low) * n / (kResponsePoints - 1)), fs));
    // Rounding noise of a flat cascade must not turn into a preamp just below 1.
    if (loudest <= 1 + 1e-9)
        return 1;
    return static_cast<float>(1 / loudest);
}

EqualizerDSP::EqualizerDSP() = default;
EqualizerDSP::~EqualizerDSP() = default;

bool EqualizerDSP::update(std::span<const float> gains, double sampleRate)
{
    if (gains.size() != sections || !(sampleRate > 0) || !std::isfinite(sampleRate))
        return false;
    const auto cascade = design(gains, sampleRate);
    auto filter = std::make_unique<Filter>();
    for (std::size_t i = 0; i < sections; ++i) {
        const Section &s = cascade[i];
        for (double c : {s.b0, s.b1, s.b2, s.a1, s.a2}) {
            if (!std::isfinite(c))
                return false;
        }
        filter->coefficients[i] = {float(s.b0), float(s.b1), float(s.b2), float(s.a1), float(s.a2)};
    }
    filter->preamp = preamp(cascade, sampleRate);
    {
        std::lock_guard guard(m_lock);
        std::swap(m_filter, filter);
    }
    // The old design goes here, outside the lock: the audio thread can no longer reach it.
    return true;
}

std::optional<float> EqualizerDSP::currentPreamp()
{
    std::lock_guard guard(m_lock);
    if (!m_filter)
        return std::nullopt;
    return m_filter->preamp;
}

void EqualizerDSP::runChannel(int k, const float *source, std::uint32_t sourceStride, float *dest,
                              std::uint32_t destStride, std::uint32_t frames)
{
    std::unique_lock guard(m_lock, std::try_to_lock);
    if (!guard.owns_lock() || !m_filter) {
        for (std::uint32_t j = 0; j < frames; ++j)
            dest[j * destStride] = source[j * sourceStride];
        return;
    }
    const Filter &filter = *m_filter;
    // Transposed direct form II; all ten sections per sample, so the state stays close.
    std::array<float, 2 * sections> state = m_delays[k];
    for (std::uint32_t j = 0; j < frames; ++j) {
        float x = source[j * sourceStride];
        for (std::size_t i = 0; i < sections; ++i) {
            const auto &c = filter.coefficients[i];
            const float y = c[0] * x + state[2 * i];
            state[2 * i] = c[1] * x - c[3] * y + state[2 * i + 1];
            state[2 * i + 1] = c[2] * x - c[4] * y;
            x = y;
        }
        dest[j * destStride] = x * filter.preamp;
    }
    m_delays[k] = state;
}

void EqualizerDSP::process(std::span<const AudioBuffer> input, std::span<const AudioBuffer> output)
{
    if (input.empty() || input[0].data == nullptr)
        return;
    const AudioBuffer &in = input[0];
    const std::uint32_t inChannels = in.channelCount();
    const std::uint32_t inFrames = in.frames();
    int k = 0;
    for (const AudioBuffer &out : output) {
        if (out.data == nullptr)
            continue;
        const std::uint32_t outChannels = out.channelCount();
        const std::uint32_t frames = std::min(inFrames, out.frames());
        for (std::uint32_t c = 0; c < outChannels; ++c, ++k) {
            float *dest = out.data + c;
            if (k > 1) {
                for (std::uint32_t j = 0; j < frames; ++j)
                    dest[j * outChannels] = 0;
                continue;
            }
            const float *source = in.data + std::min<std::uint32_t>(k, inChannels - 1);
            runChannel(k, source, inChannels, dest, outChannels, frames);
            clip(dest, outChannels, frames);
        }
    }
}

} // namespace velta
