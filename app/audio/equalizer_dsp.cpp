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

// Both channels of a stereo pair in one value: the two cascades run side by side, with
// one instruction for each step of both.
using Pair = float __attribute__((vector_size(8)));

// x - x is 0 only for a finite x: NaN and both infinities give NaN.
inline float finiteOrZero(float v)
{
    return v - v == 0.0f ? v : 0.0f;
}

inline Pair finiteOrZero(Pair v)
{
    return v - v == Pair{} ? v : Pair{};
}

// NaN is silence, not a sound: it would otherwise reach the output as it is.
inline float clamped(float v)
{
    return std::clamp(finiteOrZero(v), -1.0f, 1.0f);
}

inline Pair clamped(Pair v)
{
    const Pair one{1.0f, 1.0f};
    v = v > one ? one : v;
    v = v < -one ? -one : v;
    return v == v ? v : Pair{};
}

// Zeroes the state of a channel (a lane of a Pair) that is no longer finite: a huge sample
// can overflow it, and NaN in a delay line would stay there for good.
inline void resetIfNotFinite(float (&s1)[EqualizerDSP::sections], float (&s2)[EqualizerDSP::sections])
{
    float sum = 0;
    for (std::size_t i = 0; i < EqualizerDSP::sections; ++i)
        sum += (s1[i] - s1[i]) + (s2[i] - s2[i]);
    if (sum != 0.0f) {
        std::fill_n(s1, EqualizerDSP::sections, 0.0f);
        std::fill_n(s2, EqualizerDSP::sections, 0.0f);
    }
}

inline void resetIfNotFinite(Pair (&s1)[EqualizerDSP::sections], Pair (&s2)[EqualizerDSP::sections])
{
    Pair sum{};
    for (std::size_t i = 0; i < EqualizerDSP::sections; ++i)
        sum += (s1[i] - s1[i]) + (s2[i] - s2[i]);
    const auto bad = sum != Pair{};
    for (std::size_t i = 0; i < EqualizerDSP::sections; ++i) {
        s1[i] = bad ? Pair{} : s1[i];
        s2[i] = bad ? Pair{} : s2[i];
    }
}

// One or two channels (Sample = float or Pair) through the whole cascade, the preamp and
// the clip, sample by sample. The coefficients and the state are copied to locals so the
// compiler keeps them in registers; the section loop has a fixed length and is unrolled.
template <typename Sample, typename Load, typename Store>
void runCascade(const std::array<std::array<float, 4>, EqualizerDSP::sections> &coefficients, float gain,
                Sample (&z1)[EqualizerDSP::sections], Sample (&z2)[EqualizerDSP::sections], std::uint32_t frames,
                Load load, Store store)
{
    constexpr std::size_t n = EqualizerDSP::sections;
    Sample b1[n], b2[n], a1[n], a2[n], s1[n], s2[n];
    for (std::size_t i = 0; i < n; ++i) {
        b1[i] = Sample{} + coefficients[i][0];
        b2[i] = Sample{} + coefficients[i][1];
        a1[i] = Sample{} + coefficients[i][2];
        a2[i] = Sample{} + coefficients[i][3];
        s1[i] = z1[i];
        s2[i] = z2[i];
    }
    const Sample g = Sample{} + gain;
    for (std::uint32_t j = 0; j < frames; ++j) {
        // A non-finite sample is played as silence and never enters the delay lines.
        Sample x = finiteOrZero(load(j));
#pragma GCC unroll 10
        for (std::size_t i = 0; i < n; ++i) {
            // Transposed direct form II with b0 = 1.
            const Sample y = x + s1[i];
            s1[i] = b1[i] * x - a1[i] * y + s2[i];
            s2[i] = b2[i] * x - a2[i] * y;
            x = y;
        }
        store(j, clamped(x * g));
    }
    resetIfNotFinite(s1, s2);
    for (std::size_t i = 0; i < n; ++i) {
        z1[i] = s1[i];
        z2[i] = s2[i];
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
    double gain = 1;
    for (std::size_t i = 0; i < sections; ++i) {
        const Section &s = cascade[i];
        for (double c : {s.b0, s.b1, s.b2, s.a1, s.a2}) {
            if (!std::isfinite(c))
                return false;
        }
        if (!(s.b0 > 0))
            return false;
        filter->coefficients[i] = {float(s.b1 / s.b0), float(s.b2 / s.b0), float(s.a1), float(s.a2)};
        gain *= s.b0;
    }
    filter->preamp = preamp(cascade, sampleRate);
    filter->gain = float(gain * filter->preamp);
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

void EqualizerDSP::process(std::span<const AudioBuffer> input, std::span<const AudioBuffer> output)
{
    if (input.empty() || input[0].data == nullptr)
        return;
    const AudioBuffer &in = input[0];
    const std::uint32_t inChannels = in.channelCount();
    const std::uint32_t inFrames = in.frames();

    // Output channels 0 and 1 carry sound; the others are cleared here.
    struct Channel {
        const float *source = nullptr;
        float *dest = nullptr;
        std::uint32_t stride = 1;
        std::uint32_t frames = 0;
    };
    std::array<Channel, 2> channels;
    std::uint32_t k = 0;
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
            // A mono input feeds both channels.
            channels[k] = Channel{in.data + std::min(k, inChannels - 1), dest, outChannels, frames};
        }
    }

    // Never waits: while a design is being installed the sound passes through, clipped.
    std::unique_lock guard(m_lock, std::try_to_lock);
    const Filter *filter = guard.owns_lock() ? m_filter.get() : nullptr;
    const Channel &l = channels[0], &r = channels[1];
    if (filter && l.dest && r.dest && l.frames == r.frames) {
        Pair z1[sections], z2[sections];
        for (std::size_t i = 0; i < sections; ++i) {
            z1[i] = Pair{m_delays[0][2 * i], m_delays[1][2 * i]};
            z2[i] = Pair{m_delays[0][2 * i + 1], m_delays[1][2 * i + 1]};
        }
        runCascade<Pair>(
            filter->coefficients, filter->gain, z1, z2, l.frames,
            [&](std::uint32_t j) { return Pair{l.source[j * inChannels], r.source[j * inChannels]}; },
            [&](std::uint32_t j, Pair v) {
                l.dest[j * l.stride] = v[0];
                r.dest[j * r.stride] = v[1];
            });
        for (std::size_t i = 0; i < sections; ++i) {
            m_delays[0][2 * i] = z1[i][0];
            m_delays[1][2 * i] = z1[i][1];
            m_delays[0][2 * i + 1] = z2[i][0];
            m_delays[1][2 * i + 1] = z2[i][1];
        }
        return;
    }
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const Channel &ch = channels[c];
        if (!ch.dest)
            continue;
        if (!filter) {
            for (std::uint32_t j = 0; j < ch.frames; ++j)
                ch.dest[j * ch.stride] = clamped(ch.source[j * inChannels]);
            continue;
        }
        float z1[sections], z2[sections];
        for (std::size_t i = 0; i < sections; ++i) {
            z1[i] = m_delays[c][2 * i];
            z2[i] = m_delays[c][2 * i + 1];
        }
        runCascade<float>(
            filter->coefficients, filter->gain, z1, z2, ch.frames,
            [&](std::uint32_t j) { return ch.source[j * inChannels]; },
            [&](std::uint32_t j, float v) { ch.dest[j * ch.stride] = v; });
        for (std::size_t i = 0; i < sections; ++i) {
            m_delays[c][2 * i] = z1[i];
            m_delays[c][2 * i + 1] = z2[i];
        }
    }
}

} // namespace velta
