#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velta {

struct LyricWord {
    std::optional<double> time; // seconds, offset applied; absent when the word had no stamp
    std::string text;

    bool operator==(const LyricWord &) const = default;
};

// What a line says. A line with several stamps occurs once per stamp, and all those
// copies point at one content: a stamp never copies the words.
struct LyricContent {
    std::string text; // the words joined by single spaces; empty for a gap
    std::vector<LyricWord> words;

    bool operator==(const LyricContent &) const = default;
};

struct LyricLine {
    int id = 0;      // position in the sorted list
    double time = 0; // seconds, offset applied, never below 0
    std::shared_ptr<const LyricContent> content;

    LyricLine() = default;
    LyricLine(int id_, double time_, std::shared_ptr<const LyricContent> content_)
        : id(id_)
        , time(time_)
        , content(std::move(content_))
    {
    }

    const std::string &text() const { return content ? content->text : emptyContent().text; }
    const std::vector<LyricWord> &words() const { return content ? content->words : emptyContent().words; }
    bool isGap() const { return words().empty(); }
    bool operator==(const LyricLine &o) const
    {
        return id == o.id && time == o.time && text() == o.text() && words() == o.words();
    }

private:
    static const LyricContent &emptyContent();
};

// Synchronised lyrics: lines sorted by time, each line's id equal to its index.
// A pure value; safe to use from any thread.
struct Lyrics {
    std::vector<LyricLine> lines;

    Lyrics() = default;
    explicit Lyrics(std::vector<LyricLine> lines_)
        : lines(std::move(lines_))
    {
    }
    // Parses LRC text (UTF-8). Never fails: text without a valid line gives no lines,
    // and so does text past any of the limits below, which no real song reaches.
    static Lyrics fromLrc(std::string_view lrc);
    // The same, but nothing when the text is past a limit, so a caller can tell an
    // oversized answer from one without lines.
    static std::optional<Lyrics> tryFromLrc(std::string_view lrc);

    static constexpr std::size_t maxTextBytes = 1 << 20;
    static constexpr std::size_t maxLines = 10000;        // after stamps are counted
    static constexpr std::size_t maxWordsPerLine = 4000;

    // True when there are no lines or every line is a gap.
    bool isEmpty() const;
    // The last line whose time is at or before `t`; nothing before the first line.
    std::optional<std::size_t> lineIndex(double t) const;
    // Fill of each word of line `line` at time `t`, each in 0...1. An index that names
    // no line gives an empty list.
    std::vector<double> wordProgress(std::size_t line, double t) const;

    bool operator==(const Lyrics &) const = default;
};

namespace lrc {

// The parser's pieces, exposed for tests and the fuzz target.
// A plain decimal number: optional sign, digits with at most one point. No exponent,
// no hexadecimal, no "nan" or "inf": those are never times or offsets.
std::optional<double> readNumber(std::string_view text);
// A time stamp at the start of `text` between `open` and `close`: its seconds and the
// position just after the closing character.
struct Stamp {
    double time;
    std::size_t end;
};
std::optional<Stamp> leadingTimestamp(std::string_view text, char open, char close);
// The value of the tag [name:value], the name compared without case.
std::optional<std::string> tag(std::string_view name, std::string_view line);
// The words of a line's text and its clean text.
struct Words {
    std::string text;
    std::vector<LyricWord> words;
};
Words words(std::string_view text);

} // namespace lrc

} // namespace velta
