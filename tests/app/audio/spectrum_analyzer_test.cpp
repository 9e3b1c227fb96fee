#include "audio/spectrum_analyzer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <thread>
#include <vector>

namespace velta {
namespace {

// Frames of a sine at 48 kHz in channel `into` of `channels`, the others silent.
std::vector<float> sine(double frequency, float amplitude, int frames, int channels = 1, int into = 0)
{
    std::vector<float> s(std::size_t(frames) * channels, 0.0f);
    for (int j = 0; j < frames; ++j)
        s[j * channels + into] = amplitude * float(std::sin(2 * std::numbers::pi * frequency * j / 48000));
    return s;
}

void feed(SpectrumAnalyzer &analyzer, std::vector<float> &samples, std::uint32_t channels)
{
    const AudioBuffer list[] = {AudioBuffer{channels, std::uint32_t(samples.size() * sizeof(float)), samples.data()}};
    analyzer.process(list);
}

TEST(SpectrumAnalyzer, SineLevelsLandInTheirBand)
{
    struct Case {
        float amplitude;
        float band2;
    };
    for (const Case &c : {Case{1.0f, 0.935f}, Case{0.1f, 0.571f}, Case{0.01f, 0.208f}}) {
        SCOPED_TRACE(c.amplitude);
        SpectrumBuffer buffer;
        SpectrumAnalyzer analyzer(buffer);
        auto s = sine(1000, c.amplitude, SpectrumAnalyzer::size);
        feed(analyzer, s, 1);
        const auto levels = buffer.snapshot().levels;
        EXPECT_NEAR(levels[2], c.band2, 0.005);
        for (int i : {0, 1, 3, 4})
            EXPECT_EQ(levels[i], 0.0f) << i;
    }
}

TEST(SpectrumAnalyzer, LevelsFallBackByTheDecayFactor)
{
    SpectrumBuffer buffer;
    SpectrumAnalyzer analyzer(buffer);
    auto loud = sine(1000, 4.0f, SpectrumAnalyzer::size); // +12 dB over full scale: level 1
    feed(analyzer, loud, 1);
    EXPECT_EQ(buffer.snapshot().levels[2], 1.0f);
    EXPECT_NE(buffer.snapshot().lastSound, SpectrumBuffer::Clock::time_point::min());

    std::vector<float> silence(SpectrumAnalyzer::size, 0.0f);
    feed(analyzer, silence, 1);
    EXPECT_NEAR(buffer.snapshot().levels[2], 0.82f, 1e-6);
    feed(analyzer, silence, 1);
    EXPECT_NEAR(buffer.snapshot().levels[2], 0.6724f, 1e-6);
    // A quieter sound than the falling peak does not pull it down faster.
    auto quiet = sine(1000, 0.01f, SpectrumAnalyzer::size);
    feed(analyzer, quiet, 1);
    EXPECT_NEAR(buffer.snapshot().levels[2], 0.6724f * 0.82f, 1e-6);
}

TEST(SpectrumAnalyzer, SilenceKeepsTheLastSoundInThePast)
{
    SpectrumBuffer buffer;
    SpectrumAnalyzer analyzer(buffer);
    std::vector<float> silence(SpectrumAnalyzer::size * 2, 0.0f);
    feed(analyzer, silence, 1);
    EXPECT_EQ(buffer.snapshot(), SpectrumBuffer::Snapshot{});
}

TEST(SpectrumAnalyzer, BlocksCarryAcrossBuffersAndReadTheFirstChannel)
{
    SpectrumBuffer buffer;
    SpectrumAnalyzer analyzer(buffer);
    auto first = sine(1000, 1.0f, 1500);
    feed(analyzer, first, 1);
    EXPECT_EQ(analyzer.filled(), 476);
    const auto afterOne = buffer.snapshot().levels;
    EXPECT_GT(afterOne[2], 0.9f);

    // Only the right channel sounds: the next block is silence, so band 2 decays.
    auto right = sine(1000, 1.0f, 548, 2, 1);
    feed(analyzer, right, 2);
    EXPECT_EQ(analyzer.filled(), 0);
    EXPECT_LT(buffer.snapshot().levels[2], afterOne[2]);

    // The left channel of a stereo buffer is analysed.
    SpectrumBuffer other;
    SpectrumAnalyzer left(other);
    auto stereo = sine(1000, 1.0f, SpectrumAnalyzer::size, 2, 0);
    feed(left, stereo, 2);
    EXPECT_NEAR(other.snapshot().levels[2], 0.935f, 0.005);
}

TEST(SpectrumAnalyzer, BuffersWithoutAFrameChangeNothing)
{
    SpectrumBuffer buffer;
    SpectrumAnalyzer analyzer(buffer);
    float one[1] = {0.5f};
    const AudioBuffer noData[] = {AudioBuffer{1, 4096, nullptr}};
    const AudioBuffer tooShort[] = {AudioBuffer{2, 4, one}};
    analyzer.process(noData);
    analyzer.process(tooShort);
    analyzer.process({});
    EXPECT_EQ(analyzer.filled(), 0);
    EXPECT_EQ(buffer.snapshot(), SpectrumBuffer::Snapshot{});
}

// The audio thread publishes while the main thread reads and resets: every read is one
// whole publish (or the idle look), never levels of one block with another's last sound.
TEST(SpectrumBuffer, ReadsAreWholeWhileAnotherThreadPublishes)
{
    using Clock = SpectrumBuffer::Clock;
    SpectrumBuffer buffer;
    std::atomic<bool> stop = false;
    std::thread audio([&] {
        for (std::int64_t k = 1; !stop.load(std::memory_order_relaxed); ++k) {
            const float v = float(k % 4096);
            buffer.publish({v, v, v, v, v}, true, Clock::time_point(Clock::duration(k)));
        }
    });
    int reads = 0;
    int torn = 0;
    Clock::time_point last = Clock::time_point::min();
    for (; reads < 300000 && torn == 0; ++reads) {
        const SpectrumBuffer::Snapshot s = buffer.snapshot();
        if (s == SpectrumBuffer::Snapshot{}) {
            last = Clock::time_point::min();
        } else {
            const float k = float(s.lastSound.time_since_epoch().count() % 4096);
            for (float level : s.levels)
                torn += level != k;
            torn += s.lastSound < last; // a read never goes back to an older block
            last = s.lastSound;
        }
        if (reads % 997 == 0)
            buffer.reset();
    }
    stop = true;
    audio.join();
    EXPECT_EQ(torn, 0) << "after " << reads << " reads";
}

} // namespace
} // namespace velta
