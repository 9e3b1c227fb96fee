#include "audio/equalizer_dsp.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace velta {
namespace {

std::vector<float> sine(double frequency, double rate, int frames, float amplitude = 0.5f, int channels = 1)
{
    std::vector<float> s(std::size_t(frames) * channels);
    for (int j = 0; j < frames; ++j)
        for (int c = 0; c < channels; ++c)
            s[j * channels + c] = amplitude * float(std::sin(2 * std::numbers::pi * frequency * j / rate));
    return s;
}

AudioBuffer buffer(std::vector<float> &samples, std::uint32_t channels)
{
    return AudioBuffer{channels, std::uint32_t(samples.size() * sizeof(float)), samples.data()};
}

double rms(const std::vector<float> &s, std::size_t from, std::size_t stride = 1, std::size_t offset = 0)
{
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = from * stride + offset; i < s.size(); i += stride, ++n)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / n);
}

std::vector<float> gainsWith(std::size_t band, float gain)
{
    std::vector<float> g(EqualizerDSP::sections, 0.0f);
    g[band] = gain;
    return g;
}

TEST(EqualizerDSP, FlatDesignIsTransparentAndPreampFollowsTheLoudestFrequency)
{
    const auto flat = EqualizerDSP::design(std::vector<float>(10, 0.0f), 48000);
    for (const auto &s : flat) {
        EXPECT_DOUBLE_EQ(s.b0, 1);
        EXPECT_DOUBLE_EQ(s.b1, s.a1);
        EXPECT_DOUBLE_EQ(s.b2, s.a2);
    }
    EXPECT_EQ(EqualizerDSP::preamp(flat, 48000), 1.0f);

    // One band at +6 dB: its centre is the loudest point.
    EXPECT_NEAR(EqualizerDSP::preamp(EqualizerDSP::design(gainsWith(5, 6), 48000), 48000), std::pow(10, -0.3), 1e-3);
    // Cuts never raise the level.
    std::vector<float> cuts{-3, -6, 0, -12, -1, 0, -2, -4, 0, -8};
    EXPECT_EQ(EqualizerDSP::preamp(EqualizerDSP::design(cuts, 48000), 48000), 1.0f);
    // Neighbouring boosts add up: the cascade reaches well above +6 dB, so the preamp is
    // lower than the largest band gain alone would give.
    const auto allBoosted = EqualizerDSP::design(std::vector<float>(10, 6.0f), 48000);
    EXPECT_LT(EqualizerDSP::preamp(allBoosted, 48000), 0.45f);
}

// A sine at the band's (capped) centre comes out at the band's gain.
TEST(EqualizerDSP, SineAtBandCentreTakesTheBandGain)
{
    struct Case {
        double rate;
        std::size_t band;
        double frequency; // the band's centre as designed at this rate
    };
    // At 32 kHz the 16 kHz band sits at 0.45 × fs = 14.4 kHz.
    for (const Case &c : {Case{48000, 5, 1000}, Case{32000, 9, 14400}}) {
        SCOPED_TRACE(c.rate);
        EqualizerDSP dsp;
        ASSERT_TRUE(dsp.update(gainsWith(c.band, -12), c.rate));
        auto in = sine(c.frequency, c.rate, int(c.rate));
        std::vector<float> out(in.size());
        const AudioBuffer input[] = {buffer(in, 1)};
        const AudioBuffer output[] = {buffer(out, 1)};
        dsp.process(input, output);
        const double db = 20 * std::log10(rms(out, in.size() / 2) / rms(in, in.size() / 2));
        EXPECT_NEAR(db, -12.0, 0.05);
    }
}

TEST(EqualizerDSP, OnlyTwoOutputChannelsCarrySound)
{
    EqualizerDSP dsp;
    ASSERT_TRUE(dsp.update(gainsWith(5, -12), 48000));
    const int frames = 4800;

    // A mono input feeds both channels of a four-channel output; 2 and 3 are cleared.
    auto mono = sine(1000, 48000, frames);
    std::vector<float> four(std::size_t(frames) * 4, 0.7f);
    const AudioBuffer monoIn[] = {buffer(mono, 1)};
    const AudioBuffer fourOut[] = {buffer(four, 4)};
    dsp.process(monoIn, fourOut);
    for (int j = 0; j < frames; ++j) {
        EXPECT_EQ(four[j * 4], four[j * 4 + 1]) << j;
        ASSERT_EQ(four[j * 4 + 2], 0.0f);
        ASSERT_EQ(four[j * 4 + 3], 0.0f);
    }
    EXPECT_GT(rms(four, frames / 2, 4, 0), 0.05);

    // Two non-interleaved output buffers are channels 0 and 1, each with its own state:
    // a stereo input whose right channel is silent leaves the right buffer silent.
    EqualizerDSP split;
    ASSERT_TRUE(split.update(gainsWith(5, -12), 48000));
    std::vector<float> stereo(std::size_t(frames) * 2, 0.0f);
    for (int j = 0; j < frames; ++j)
        stereo[j * 2] = mono[j];
    std::vector<float> left(frames), right(frames, 0.3f);
    const AudioBuffer stereoIn[] = {buffer(stereo, 2)};
    const AudioBuffer splitOut[] = {buffer(left, 1), buffer(right, 1)};
    split.process(stereoIn, splitOut);
    for (int j = 0; j < frames; ++j)
        ASSERT_EQ(left[j], four[j * 4]) << j;
    EXPECT_EQ(right, std::vector<float>(frames, 0.0f));
}

TEST(EqualizerDSP, PassesThroughClippedWithoutADesignAndIgnoresEmptyInput)
{
    EqualizerDSP dsp;
    // Samples that are not numbers pass as silence.
    std::vector<float> in{0.25f, 1.5f, -3.0f, -0.5f, NAN, INFINITY};
    std::vector<float> out(6, 9.0f);
    const AudioBuffer input[] = {buffer(in, 1)};
    const AudioBuffer output[] = {buffer(out, 1)};
    dsp.process(input, output);
    EXPECT_EQ(out, (std::vector<float>{0.25f, 1.0f, -1.0f, -0.5f, 0.0f, 0.0f}));

    std::vector<float> untouched(4, 9.0f);
    const AudioBuffer noData[] = {AudioBuffer{1, 16, nullptr}};
    const AudioBuffer target[] = {buffer(untouched, 1)};
    dsp.process(noData, target);
    dsp.process({}, target);
    EXPECT_EQ(untouched, std::vector<float>(4, 9.0f));
}

// A player may hand over one sample that is not a number. It is played as silence and
// never reaches the delay lines: the sound after it is what it would have been had the
// sample been 0. Stereo runs both channels side by side, mono one alone.
TEST(EqualizerDSP, ANonFiniteSampleIsSilenceAndLeavesTheStateClean)
{
    constexpr int frames = 4800;
    constexpr std::size_t badFrame = 100;
    for (const std::uint32_t channels : {2u, 1u}) {
        for (const float bad : {NAN, INFINITY, -INFINITY}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << bad);
            auto run = [&](float sample) {
                EqualizerDSP dsp;
                dsp.update(gainsWith(5, -12), 48000);
                std::vector<float> result;
                for (int block = 0; block < 3; ++block) {
                    auto in = sine(1000, 48000, frames, 0.5f, int(channels));
                    if (block == 0)
                        in[badFrame * channels] = sample;
                    std::vector<float> out(in.size());
                    const AudioBuffer input[] = {buffer(in, channels)};
                    const AudioBuffer output[] = {buffer(out, channels)};
                    dsp.process(input, output);
                    result.insert(result.end(), out.begin(), out.end());
                }
                return result;
            };
            const std::vector<float> out = run(bad);
            ASSERT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
            EXPECT_EQ(out, run(0.0f));
        }
    }
}

// A huge sample overflows the delay lines; the next block starts again from clean ones
// instead of sounding NaN from then on.
TEST(EqualizerDSP, AnOverflowedStateStartsAgainAtTheNextBlock)
{
    for (const std::uint32_t channels : {2u, 1u}) {
        SCOPED_TRACE(channels);
        EqualizerDSP dsp, fresh;
        dsp.update(gainsWith(5, -12), 48000);
        fresh.update(gainsWith(5, -12), 48000);
        auto loud = sine(1000, 48000, 480, 0.5f, int(channels));
        for (std::uint32_t c = 0; c < channels; ++c)
            loud[10 * channels + c] = 3e38f;
        std::vector<float> ignored(loud.size());
        const AudioBuffer loudIn[] = {buffer(loud, channels)};
        const AudioBuffer ignoredOut[] = {buffer(ignored, channels)};
        dsp.process(loudIn, ignoredOut);
        EXPECT_TRUE(std::all_of(ignored.begin(), ignored.end(), [](float v) { return std::isfinite(v); }));

        auto in = sine(1000, 48000, 4800, 0.5f, int(channels));
        std::vector<float> out(in.size()), expected(in.size());
        const AudioBuffer input[] = {buffer(in, channels)};
        const AudioBuffer output[] = {buffer(out, channels)}, reference[] = {buffer(expected, channels)};
        dsp.process(input, output);
        fresh.process(input, reference);
        EXPECT_EQ(out, expected);
    }
}

TEST(EqualizerDSP, RefusedDesignsKeepThePreviousOne)
{
    EqualizerDSP dsp;
    EXPECT_FALSE(dsp.update(std::vector<float>(9, 0.0f), 48000));
    EXPECT_FALSE(dsp.currentPreamp());
    ASSERT_TRUE(dsp.update(gainsWith(2, 6), 48000));
    const auto preamp = dsp.currentPreamp();
    EXPECT_FALSE(dsp.update(std::vector<float>(11, 0.0f), 48000));
    EXPECT_FALSE(dsp.update(std::vector<float>(10, NAN), 48000));
    EXPECT_FALSE(dsp.update(std::vector<float>(10, 0.0f), 0));
    EXPECT_EQ(dsp.currentPreamp(), preamp);
}

// A new design continues from the delay lines: redesigning with the same gains in the
// middle of a stream changes nothing in the output.
TEST(EqualizerDSP, RedesignKeepsTheDelayLines)
{
    auto in = sine(440, 48000, 2048, 0.8f, 2);
    auto run = [&](bool redesign) {
        EqualizerDSP dsp;
        dsp.update(gainsWith(4, 9), 48000);
        std::vector<float> out(in.size());
        const std::size_t half = in.size() / 2;
        std::vector<float> a(in.begin(), in.begin() + half), b(in.begin() + half, in.end());
        std::vector<float> oa(half), ob(half);
        const AudioBuffer ia[] = {buffer(a, 2)}, ib[] = {buffer(b, 2)};
        const AudioBuffer xa[] = {buffer(oa, 2)}, xb[] = {buffer(ob, 2)};
        dsp.process(ia, xa);
        if (redesign)
            dsp.update(gainsWith(4, 9), 48000);
        dsp.process(ib, xb);
        oa.insert(oa.end(), ob.begin(), ob.end());
        return oa;
    };
    EXPECT_EQ(run(true), run(false));
}

// Redesigns from one thread while another processes: the sound stays bounded and every
// cycle finishes (the sanitizer build catches a design freed under the audio thread).
TEST(EqualizerDSP, RedesignWhileProcessing)
{
    EqualizerDSP dsp;
    std::atomic<bool> done = false;
    std::thread designer([&] {
        for (int n = 0; !done; ++n)
            dsp.update(gainsWith(n % 10, float(n % 25 - 12)), 48000);
    });
    auto in = sine(1000, 48000, 256, 0.9f, 2);
    std::vector<float> out(in.size());
    const AudioBuffer input[] = {buffer(in, 2)};
    const AudioBuffer output[] = {buffer(out, 2)};
    for (int cycle = 0; cycle < 2000; ++cycle) {
        dsp.process(input, output);
        for (float v : out)
            ASSERT_TRUE(std::isfinite(v) && v >= -1 && v <= 1);
    }
    done = true;
    designer.join();
}

} // namespace
} // namespace velta
