/*
 * Turns LRC text into time-sorted lyric lines and tells which line, and how much of each of its
 * words, is reached at a given moment. tryFromLrc cuts the text into lines, reads the stamps
 * leading each one and hands the remainder to lrc::words, which finds words and their own optional
 * times. An offset tag may stand anywhere, so it is applied only after the whole text is read. The
 * queries read the finished list, and lineIndex relies on its order.
 */
#include "models/lyrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velta {

namespace {

// Length of the line break at `i` (0 when there is none): the ASCII breaks, NEL,
// LINE SEPARATOR and PARAGRAPH SEPARATOR.
std::size_t breakLength(std::string_view s, std::size_t i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    // A CR LF pair counts as two breaks; tryFromLrc drops the empty line between them.
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r')
        return 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85)
        return 2;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        const auto c2 = static_cast<unsigned char>(s[i + 2]);
        if (c2 == 0xA8 || c2 == 0xA9)
            return 3;
    }
    return 0;
}

// Tab and the Unicode space separators, as UTF-8 sequences.
constexpr std::string_view kSpaces[] = {
    "\t", " ", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::string_view trimmed(std::string_view s)
{
    // Kinds of space can be mixed, so passes repeat until one removes nothing; a single pass would
    // miss a tab that follows a no-break space.
    bool changed = true;
    while (changed && !s.empty()) {
        changed = false;
        for (std::string_view sp : kSpaces) {
            if (s.starts_with(sp)) {
                s.remove_prefix(sp.size());
                changed = true;
            }
            if (s.ends_with(sp)) {
                s.remove_suffix(sp.size());
                changed = true;
            }
        }
    }
    return s;
}

// Pieces of `s` split at any of `separators`, empty pieces left out.
std::vector<std::string_view> split(std::string_view s, std::string_view separators)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || separators.find(s[i]) != std::string_view::npos) {
            if (i > start)
                pieces.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

// Only the first word takes the time: "big blue sky" with time 10 gives "big" at 10 and the other
// two none. A chunk of spaces adds no word.
void appendUntimed(std::string_view chunk, std::optional<double> firstTime, std::vector<LyricWord> &out)
{
    bool first = true;
    for (std::string_view piece : split(chunk, " ")) {
        out.push_back({first ? firstTime : std::nullopt, std::string(piece)});
        first = false;
    }
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

namespace lrc {

// Checks the characters, then converts. The check keeps out the "inf" and "nan" that from_chars
// would take, and the sign is removed by hand because from_chars refuses a leading plus. "+1.5"
// gives 1.5; ".", "--5" and "1e3" give nothing.
std::optional<double> readNumber(std::string_view text)
{
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    std::size_t digits = 0;
    std::size_t points = 0;
    for (char c : body) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.')
            ++points;
        else
            return std::nullopt;
    }
    if (digits == 0 || points > 1)
        return std::nullopt;
    double value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(value))
        return std::nullopt;
    return negative ? -value : value;
}

// "[01:23.45]hi" gives 1 * 60 + 23 + 0.45 = 83.45 seconds and an end of 10, the index of "h".
// Minutes may exceed 59. A tag such as "[ar:Name]" fails at the minutes, which is how tryFromLrc
// comes to skip it.
std::optional<Stamp> leadingTimestamp(std::string_view text, char open, char close)
{
    if (text.empty() || text[0] != open)
        return std::nullopt;
    const std::size_t closing = text.find(close, 1);
    if (closing == std::string_view::npos)
        return std::nullopt;
    std::string_view content = text.substr(1, closing - 1);

    // Split once at the first colon; empty pieces do not count.
    std::size_t start = content.find_first_not_of(':');
    if (start == std::string_view::npos)
        return std::nullopt;
    const std::size_t colon = content.find(':', start);
    if (colon == std::string_view::npos || colon + 1 >= content.size())
        return std::nullopt;
    const std::optional<double> minutes = readNumber(content.substr(start, colon - start));
    if (!minutes)
        return std::nullopt;

    const auto parts = split(content.substr(colon + 1), ".:");
    // A sign belongs only to the minutes: "00:-5" is no time.
    if (parts.empty() || parts[0].starts_with('-') || parts[0].starts_with('+'))
        return std::nullopt;
    const std::optional<double> secs = readNumber(parts[0]);
    if (!secs || !(*secs < 60))
        return std::nullopt;
    double fraction = 0;
    if (parts.size() > 1) {
        // Putting the digits behind "0." lets their count set the scale: "5" is 0.5 and "05" is
        // 0.05. A piece that is not all digits counts as zero and the stamp still stands.
        const std::string f = "0." + std::string(parts[1]);
        fraction = readNumber(f).value_or(0);
    }
    const double time = *minutes * 60 + *secs + fraction;
    if (!std::isfinite(time))
        return std::nullopt;
    return Stamp{time, closing + 1};
}

std::optional<std::string> tag(std::string_view name, std::string_view line)
{
    // Counts the bracket, the name and the colon, so the value starts at this index: 8 for
    // "offset", where "[offset:250]" gives "250".
    const std::size_t prefix = name.size() + 2;
    if (line.size() < prefix + 1 || line[0] != '[' || line[prefix - 1] != ':' || line.back() != ']')
        return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lower(line[i + 1]) != lower(name[i]))
            return std::nullopt;
    }
    return std::string(trimmed(line.substr(prefix, line.size() - prefix - 1)));
}

// Walks the text in chunks that end before the next "<". A stamp waits in `pending` for the chunk
// after it, so of two stamps in a row the second wins, and one at the end of the line times
// nothing.
Words words(std::string_view text)
{
    Words result;
    if (text.find('<') == std::string_view::npos) {
        appendUntimed(text, std::nullopt, result.words);
    } else {
        std::optional<double> pending;
        std::string_view rest = text;
        while (!rest.empty()) {
            if (auto stamp = leadingTimestamp(rest, '<', '>')) {
                // Negative minutes clamp to the start, as line times do.
                pending = std::max(0.0, stamp->time);
                rest.remove_prefix(stamp->end);
                continue;
            }
            // Searching from 1 passes over a "<" that opened no stamp: it stays as text, and each
            // round removes at least one character.
            const std::size_t next = rest.find('<', 1);
            const std::size_t end = next == std::string_view::npos ? rest.size() : next;
            appendUntimed(rest.substr(0, end), pending, result.words);
            pending.reset();
            rest.remove_prefix(end);
        }
    }
    for (const LyricWord &word : result.words) {
        if (!result.text.empty())
            result.text += ' ';
        result.text += word.text;
    }
    return result;
}

} // namespace lrc

// Lets text() and words() return a lasting reference for a line whose content is null.
const LyricContent &LyricLine::emptyContent()
{
    static const LyricContent empty;
    return empty;
}

Lyrics Lyrics::fromLrc(std::string_view lrc)
{
    return tryFromLrc(lrc).value_or(Lyrics{});
}

std::optional<Lyrics> Lyrics::tryFromLrc(std::string_view lrc)
{
    if (lrc.size() > maxTextBytes)
        return std::nullopt;
    std::vector<std::shared_ptr<const LyricContent>> texts;
    std::vector<std::pair<double, std::size_t>> stamps; // time, index into texts
    double offset = 0;

    std::vector<std::string_view> rawLines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < lrc.size();) {
        if (std::size_t len = breakLength(lrc, i)) {
            rawLines.push_back(lrc.substr(start, i - start));
            i += len;
            start = i;
        } else {
            ++i;
        }
    }
    rawLines.push_back(lrc.substr(start));

    for (std::string_view raw : rawLines) {
        std::string_view line = trimmed(raw);
        if (line.empty())
            continue;
        // The value is in milliseconds and the last valid one wins. An offset tag without a number
        // falls through and is dropped for having no stamp.
        if (auto value = lrc::tag("offset", line)) {
            if (auto ms = lrc::readNumber(*value)) {
                offset = *ms / 1000;
                continue;
            }
        }
        const std::size_t before = stamps.size();
        while (auto stamp = lrc::leadingTimestamp(line, '[', ']')) {
            // Tested before adding, so exactly maxLines stamps pass and one more refuses the whole
            // text.
            if (stamps.size() == maxLines)
                return std::nullopt;
            // texts.size() is the index this line's content gets when it is pushed below, so all
            // the line's stamps refer to it.
            stamps.emplace_back(stamp->time, texts.size());
            line.remove_prefix(stamp->end);
        }
        if (stamps.size() == before)
            continue;
        lrc::Words w = lrc::words(line);
        if (w.words.size() > maxWordsPerLine)
            return std::nullopt;
        texts.push_back(std::make_shared<const LyricContent>(LyricContent{std::move(w.text), std::move(w.words)}));
    }

    // Stable, so lines with equal times keep their order in the text. The same shift and clamp for
    // all of them later leaves the order intact.
    std::stable_sort(stamps.begin(), stamps.end(), [](const auto &a, const auto &b) { return a.first < b.first; });

    // The offset is known only at the end; word times move once per content.
    if (offset != 0) {
        for (auto &content : texts) {
            bool timed = std::any_of(content->words.begin(), content->words.end(), [](const LyricWord &w) { return w.time.has_value(); });
            if (!timed)
                continue;
            // The content is const, so a shifted copy replaces it. This must come before the lines
            // are built, as they take their pointers from `texts`.
            auto moved = std::make_shared<LyricContent>(*content);
            for (LyricWord &word : moved->words) {
                if (word.time)
                    word.time = std::max(0.0, *word.time - offset);
            }
            content = std::move(moved);
        }
    }

    Lyrics result;
    result.lines.reserve(stamps.size());
    // A positive offset makes lines earlier: 500 ms moves 10 s to 9.5 s, and a line at 0.2 s stops
    // at 0.
    for (std::size_t i = 0; i < stamps.size(); ++i)
        result.lines.emplace_back(static_cast<int>(i), std::max(0.0, stamps[i].first - offset), texts[stamps[i].second]);
    return result;
}

bool Lyrics::isEmpty() const
{
    return std::all_of(lines.begin(), lines.end(), [](const LyricLine &l) { return l.isGap(); });
}

std::optional<std::size_t> Lyrics::lineIndex(double t) const
{
    // Binary search that notes a match and goes on to its right, so equal times give the last of
    // them. With times 5, 10, 10, 20 and t = 12 it tests index 2, then 3, and returns 2. The lines
    // must be sorted, as tryFromLrc leaves them.
    std::optional<std::size_t> found;
    std::size_t low = 0;
    std::size_t high = lines.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (lines[mid].time <= t) {
            found = mid;
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return found;
}

std::vector<double> Lyrics::wordProgress(std::size_t line, double t) const
{
    if (line >= lines.size())
        return {};
    const std::vector<LyricWord> &words = lines[line].words();
    const std::size_t n = words.size();
    if (n == 0)
        return {};
    const double s = lines[line].time;
    // The last line has no successor, so its length is estimated: ten words give 4.5 s, four give
    // the minimum of 3 s.
    const double e = line + 1 < lines.size() ? lines[line + 1].time : s + std::max(3.0, 0.45 * static_cast<double>(n));

    std::vector<double> starts(n);
    std::vector<double> ends(n);
    // One word without a time is enough to set aside the line's other word stamps and estimate
    // every word.
    const bool allTimed = std::all_of(words.begin(), words.end(), [](const LyricWord &w) { return w.time.has_value(); });
    if (allTimed) {
        for (std::size_t k = 0; k < n; ++k) {
            starts[k] = *words[k].time;
            ends[k] = k + 1 < n ? *words[k + 1].time : e;
        }
    } else {
        // Shared by weight over the first nine tenths of the span.
        std::vector<double> weights(n);
        double total = 0;
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t characters = 0;
            for (unsigned char c : words[k].text) {
                // UTF-8 continuation bytes are not counted, so a two-byte letter weighs the same
                // as an ASCII one.
                if ((c & 0xC0) != 0x80)
                    ++characters;
            }
            weights[k] = std::max<double>(1, static_cast<double>(characters));
            total += weights[k];
        }
        // Lines at most 0.1 s apart, equal times included, still get a positive span to share.
        const double usable = e - s <= 0.1 ? 0.09 : 0.9 * (e - s);
        // From 10 s to 14 s, words of 1 and 3 characters share 3.6 s: the first fills from 10 to
        // 10.9, the second from 10.9 to 13.6.
        double cursor = s;
        for (std::size_t k = 0; k < n; ++k) {
            starts[k] = cursor;
            cursor += weights[k] * usable / total;
            ends[k] = cursor;
        }
    }

    std::vector<double> fill(n);
    for (std::size_t k = 0; k < n; ++k) {
        // The floor keeps the divisor positive when two words carry the same time or their stamps
        // run backwards.
        const double f = (t - starts[k]) / std::max(0.01, ends[k] - starts[k]);
        fill[k] = f > 0 ? std::min(f, 1.0) : 0.0;
    }
    return fill;
}

} // namespace velta
