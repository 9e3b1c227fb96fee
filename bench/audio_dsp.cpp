// The equalizer and the analyser on this machine. The equalizer's rate is also shown
// as a multiple of real time for stereo at 48 kHz ("realtime" counter).
#include "audio/equalizer_dsp.h"
#include "audio/spectrum_analyzer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace velta;

// Both benchmarks build a sine input and one processor before the timed loop, so only the
// process() calls are measured, and each turns its iteration count into a rate.
static void equalizer(benchmark::State &state)
{
    const int frames = 512;
    std::vector<float> in(2 * frames), out(2 * frames);
    for (int j = 0; j < frames; ++j)
        in[2 * j] = in[2 * j + 1] = 0.5f * float(std::sin(j * 0.13));
    EqualizerDSP dsp;
    dsp.update(std::vector<float>{6, 5, 4, 2, 0, -1, 2, 3, -2, -4}, 48000);
    // The size is in bytes: 1024 interleaved floats of 4 bytes make 4096.
    const AudioBuffer input[] = {{2, std::uint32_t(in.size() * sizeof(float)), in.data()}};
    const AudioBuffer output[] = {{2, std::uint32_t(out.size() * sizeof(float)), out.data()}};
    for (auto _ : state) {
        dsp.process(input, output);
        benchmark::DoNotOptimize(out.data());
    }
    const double samples = double(state.iterations()) * 2 * frames;
    state.counters["samples/s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
    // Samples count both channels, so 96000 of them are one second of audio: a pass of 1024 is
    // about 10.7 ms, and kIsRate divides the total by the measured time.
    state.counters["realtime"] = benchmark::Counter(samples / (2 * 48000.0), benchmark::Counter::kIsRate);
}
BENCHMARK(equalizer);

static void analyser(benchmark::State &state)
{
    std::vector<float> in(SpectrumAnalyzer::size);
    for (std::size_t j = 0; j < in.size(); ++j)
        in[j] = 0.5f * float(std::sin(double(j) * 0.13));
    SpectrumBuffer buffer;
    SpectrumAnalyzer analyzer(buffer);
    // One channel of exactly SpectrumAnalyzer::size samples, which lets the iteration count stand
    // for blocks in the counter below.
    const AudioBuffer input[] = {{1, std::uint32_t(in.size() * sizeof(float)), in.data()}};
    for (auto _ : state)
        analyzer.process(input); // one block each
    state.counters["blocks/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(analyser);

BENCHMARK_MAIN();
