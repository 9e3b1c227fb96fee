// Parsing a long LRC file with word stamps, as the lyrics provider does once per track.
#include "models/lyrics.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

// Builds the input in memory: three header tags, then a line every 2.5 s holding its own stamp and
// six stamped words.
std::string largeLrc(int lines)
{
    std::string text = "[ar:Banda]\n[ti:Canción]\n[offset:120]\n";
    char stamp[32];
    for (int i = 0; i < lines; ++i) {
        const double t = i * 2.5;
        // With i = 30, t is 75 s and gives [01:15.00]; minutes never roll into hours, so i = 4999
        // gives [208:17.50].
        std::snprintf(stamp, sizeof stamp, "[%02d:%05.2f]", static_cast<int>(t / 60), t - 60 * static_cast<int>(t / 60));
        text += stamp;
        for (int w = 0; w < 6; ++w) {
            // The sixth word starts 2.0 s into its line, before the next line's stamp at 2.5 s, so
            // times keep rising.
            const double wt = t + w * 0.4;
            std::snprintf(stamp, sizeof stamp, "<%02d:%05.2f>", static_cast<int>(wt / 60),
                          wt - 60 * static_cast<int>(wt / 60));
            text += stamp;
            text += "palabra ";
        }
        text += '\n';
    }
    return text;
}

void BM_ParseLrcWithWordStamps(benchmark::State &state)
{
    const int lines = static_cast<int>(state.range(0));
    const std::string text = largeLrc(lines);
    for (auto _ : state) {
        // The result dies at the end of each pass, so freeing it is timed too.
        velta::Lyrics lyrics = velta::Lyrics::fromLrc(text);
        benchmark::DoNotOptimize(lyrics);
    }
    state.SetItemsProcessed(state.iterations() * lines);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    // The rate flag multiplies the per-pass line count by the iterations before dividing by time.
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParseLrcWithWordStamps)->Arg(5000);

} // namespace

BENCHMARK_MAIN();
