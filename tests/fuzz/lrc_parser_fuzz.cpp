// libFuzzer target for the LRC parser and the two queries the lyrics views run per frame.
#include "models/lyrics.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The first eight bytes, when present, choose the time to query.
    double t = 0;
    // Inputs under eight bytes keep t at 0 and are parsed whole. The copied bits can form any
    // double, NaN and infinities included, so the queries below must hold for those too.
    if (size >= sizeof t) {
        std::memcpy(&t, data, sizeof t);
        data += sizeof t;
        size -= sizeof t;
    }
    const velta::Lyrics lyrics = velta::Lyrics::fromLrc(std::string_view(reinterpret_cast<const char *>(data), size));

    for (std::size_t i = 0; i < lyrics.lines.size(); ++i) {
        const velta::LyricLine &line = lyrics.lines[i];
        // Written as !(time >= 0) because NaN fails every ordered comparison and would slip past
        // time < 0. The id has to equal the final position in the list.
        if (line.id != static_cast<int>(i) || !(line.time >= 0) || !std::isfinite(line.time))
            __builtin_trap();
        if (i > 0 && lyrics.lines[i - 1].time > line.time)
            __builtin_trap();
        for (const velta::LyricWord &word : line.words()) {
            if (word.time && (!(*word.time >= 0) || !std::isfinite(*word.time)))
                __builtin_trap();
        }
    }
    for (double at : {t, 0.0, 1e9, -1.0}) {
        const auto index = lyrics.lineIndex(at);
        if (index && *index >= lyrics.lines.size())
            __builtin_trap();
        for (std::size_t line : {index.value_or(0), lyrics.lines.size(), std::size_t{0}}) {
            for (double fill : lyrics.wordProgress(line, at)) {
                if (!(fill >= 0 && fill <= 1))
                    __builtin_trap();
            }
        }
    }
    return 0;
}
