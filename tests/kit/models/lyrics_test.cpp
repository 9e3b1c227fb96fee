/*
 * Checks the LRC reader from its smallest parts up to whole texts, then the two queries made on
 * the result. Stamps, numbers and words are first read alone; fromLrc then turns text into lines
 * sorted by time, with offsets applied and words shared between repeated lines. lineIndex picks
 * the line for a time, and wordProgress gives one fill from 0 to 1 for each word of a line. Text
 * over a limit is refused as a whole, which only tryFromLrc tells apart from text without lyrics.
 */
#include "models/lyrics.h"

#include "case_label.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using velta::Lyrics;
using velta::LyricWord;
namespace lrc = velta::lrc;

namespace {

struct StampCase {
    const char *text;
    std::optional<double> seconds;
};

void PrintTo(const StampCase &c, std::ostream *os)
{
    *os << velta::test::caseLabel(c.text);
}

class StampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(StampTest, ReadsOrRefuses)
{
    const StampCase &c = GetParam();
    auto stamp = lrc::leadingTimestamp(c.text, '[', ']');
    // Has to stop the test on a mismatch, since the expected seconds are dereferenced below
    // whenever a stamp was read.
    ASSERT_EQ(stamp.has_value(), c.seconds.has_value()) << c.text;
    if (stamp) {
        EXPECT_NEAR(stamp->time, *c.seconds, 1e-9) << c.text;
    }
}

// A colon may stand before the fraction, so [01:02:50] is 60 + 2 + 0.50 = 62.5, and a single digit
// means tenths. An unreadable fraction is dropped and the whole seconds stay, as in [00:07.xx].
// Unreadable minutes or seconds, a sign on the seconds, or seconds of 60 refuse the stamp.
INSTANTIATE_TEST_SUITE_P(Lrc, StampTest,
                         ::testing::Values(StampCase{"[01:02.50]", 62.5}, StampCase{"[01:02:50]", 62.5},
                                           StampCase{"[00:07.05]", 7.05}, StampCase{"[00:07]", 7},
                                           StampCase{"[00:07.5]", 7.5}, StampCase{"[00:07:5]", 7.5},
                                           StampCase{"[7:00]", 420}, StampCase{"[00:07.xx]", 7},
                                           StampCase{"[00:60.00]", std::nullopt}, StampCase{"[00:59.99]", 59.99},
                                           StampCase{"[ar:Someone]", std::nullopt}, StampCase{"[00:07", std::nullopt},
                                           StampCase{"00:07]", std::nullopt}, StampCase{"[]", std::nullopt},
                                           StampCase{"[01:]", std::nullopt}, StampCase{"[:01]", std::nullopt},
                                           // Not plain decimal numbers: never a time.
                                           StampCase{"[nan:01]", std::nullopt}, StampCase{"[inf:01]", std::nullopt},
                                           StampCase{"[00:nan]", std::nullopt}, StampCase{"[1e3:01]", std::nullopt},
                                           StampCase{"[00:1e1]", std::nullopt}, StampCase{"[0x1:01]", std::nullopt},
                                           StampCase{"[ 00:07]", std::nullopt}, StampCase{"[00:07.1e5]", 7},
                                           StampCase{"[00:-5]", std::nullopt}, StampCase{"[01:+5.0]", std::nullopt}));

TEST(Lrc, NumbersArePlainDecimals)
{
    // Signs are accepted here, as negative offsets need, although a stamp refuses them on its
    // seconds.
    EXPECT_EQ(lrc::readNumber("500"), 500);
    EXPECT_EQ(lrc::readNumber("-500"), -500);
    EXPECT_EQ(lrc::readNumber("+1.5"), 1.5);
    EXPECT_EQ(lrc::readNumber(".5"), 0.5);
    for (const char *bad : {"", "-", ".", "1.2.3", "nan", "inf", "-inf", "1e3", "0x10", " 1", "1 ", "1,5"})
        EXPECT_FALSE(lrc::readNumber(bad)) << bad;
}

TEST(Lrc, EmptyTextOrOnlyTagsGivesNoLines)
{
    EXPECT_TRUE(Lyrics::fromLrc("").lines.empty());
    Lyrics tags = Lyrics::fromLrc("[ar:Band]\n[ti:Song]\n[offset:abc]\nplain text\n");
    EXPECT_TRUE(tags.lines.empty());
    EXPECT_TRUE(tags.isEmpty());
    // A stamp without text still makes a line, a gap. isEmpty therefore asks whether any line has
    // words, not whether there are lines.
    Lyrics gaps = Lyrics::fromLrc("[00:01.00]\n[00:02.00]   \n");
    ASSERT_EQ(gaps.lines.size(), 2u);
    EXPECT_TRUE(gaps.isEmpty());
    EXPECT_TRUE(gaps.lines[0].isGap());
    EXPECT_EQ(gaps.lines[0].text(), "");
    EXPECT_EQ(gaps.lines[0].time, 1);
}

TEST(Lrc, RepeatedStampsAndSpacesBetweenThem)
{
    Lyrics twice = Lyrics::fromLrc("[00:05.00][00:40.00]Chorus");
    ASSERT_EQ(twice.lines.size(), 2u);
    EXPECT_EQ(twice.lines[0].time, 5);
    EXPECT_EQ(twice.lines[1].time, 40);
    EXPECT_EQ(twice.lines[1].text(), "Chorus");
    EXPECT_EQ(twice.lines[1].id, 1);

    // Stamps repeat a line only when they touch. The space ends the run, so the second stamp stays
    // in the text as written.
    Lyrics spaced = Lyrics::fromLrc("[00:05.00] [00:40.00]Chorus");
    ASSERT_EQ(spaced.lines.size(), 1u);
    EXPECT_EQ(spaced.lines[0].text(), "[00:40.00]Chorus");
}

TEST(Lrc, SortsStablyAndSplitsEveryKindOfLineBreak)
{
    // The breaks are CR LF, CR, U+2028, U+0085 and LF, and the ideographic space U+3000 is trimmed
    // like a blank. Both lines at 9 s keep their order in the text, c before d, and ids are
    // numbered after the sort.
    Lyrics lyrics = Lyrics::fromLrc("[00:09.00]c\r\n[00:03.00]a\r[00:09.00]d\xE2\x80\xA8[00:05.00]b\xC2\x85"
                                    "\t [00:01.00]  first  words \xE3\x80\x80\n\n");
    ASSERT_EQ(lyrics.lines.size(), 5u);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < lyrics.lines.size(); ++i) {
        EXPECT_EQ(lyrics.lines[i].id, static_cast<int>(i));
        texts.push_back(lyrics.lines[i].text());
    }
    EXPECT_THAT(texts, ::testing::ElementsAre("first words", "a", "b", "c", "d"));
}

// The expected time of the first line, and of the only word in the second line.
struct OffsetCase {
    const char *lrc;
    double first;
    double word;
};

void PrintTo(const OffsetCase &c, std::ostream *os)
{
    *os << velta::test::caseLabel(c.lrc);
}

class OffsetTest : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(OffsetTest, AppliesTheLastOffsetToEveryLine)
{
    Lyrics lyrics = Lyrics::fromLrc(GetParam().lrc);
    ASSERT_EQ(lyrics.lines.size(), 2u) << GetParam().lrc;
    EXPECT_NEAR(lyrics.lines[0].time, GetParam().first, 1e-9);
    ASSERT_EQ(lyrics.lines[1].words().size(), 1u);
    EXPECT_NEAR(*lyrics.lines[1].words()[0].time, GetParam().word, 1e-9);
}

// Offsets are milliseconds and are subtracted: 500 turns 10.20 into 9.7, and 0.30 would become
// -0.2 but stops at 0. The tag may follow the lines it moves, and of several only the last counts:
// 1000 takes 2.00 to 1, where adding the 100 would give 0.9.
INSTANTIATE_TEST_SUITE_P(
    Lrc, OffsetTest,
    ::testing::Values(OffsetCase{"[00:00.30]a\n[00:10.00]<00:10.20>b\n[offset:500]", 0, 9.7},
                      OffsetCase{"[offset:-500]\n[00:00.30]a\n[00:10.00]<00:10.20>b", 0.8, 10.7},
                      OffsetCase{"[OFFSET: 100 ]\n[offset:1000]\n[00:02.00]a\n[00:10.00]<00:00.50>b", 1, 0},
                      // A tag that is not a plain number is ignored, not an offset.
                      OffsetCase{"[offset:nan]\n[offset:inf]\n[offset:1e3]\n[00:02.00]a\n[00:10.00]<00:10.00>b", 2,
                                 10}));

TEST(Lrc, WordsWithAndWithoutStamps)
{
    // A stamp belongs only to the word right after it, so "world" has none. It also separates
    // words: "world" and "again" get a space in the text though the source has none.
    auto mixed = lrc::words("Hello <00:01.00>big world<00:02.50>again");
    EXPECT_EQ(mixed.text, "Hello big world again");
    EXPECT_EQ(mixed.words, (std::vector<LyricWord>{{std::nullopt, "Hello"}, {1.0, "big"}, {std::nullopt, "world"},
                                                   {2.5, "again"}}));

    // A '<' that opens no valid stamp is ordinary text.
    auto heart = lrc::words("I <3 you");
    EXPECT_EQ(heart.words, (std::vector<LyricWord>{{std::nullopt, "I"}, {std::nullopt, "<3"}, {std::nullopt, "you"}}));

    auto lone = lrc::words("end <");
    EXPECT_EQ(lone.text, "end <");

    // A stamp that no text follows is lost; a later stamp replaces a pending one.
    auto pending = lrc::words("<00:01.00><00:02.00>a <00:03.00>   <00:04.00>");
    EXPECT_EQ(pending.words, (std::vector<LyricWord>{{2.0, "a"}}));

    // Negative minutes start a word at the line's start, never before it.
    auto early = lrc::words("<-1:00.00>a <00:-5>b");
    // The first stamp is -60 s, raised to 0. The second has signed seconds, so it is no stamp and
    // stays part of its word.
    EXPECT_EQ(early.words, (std::vector<LyricWord>{{0.0, "a"}, {std::nullopt, "<00:-5>b"}}));

    auto plain = lrc::words("  runs   of  spaces ");
    EXPECT_EQ(plain.text, "runs of spaces");
}

TEST(Lrc, LineIndexFindsTheLastLineAtOrBefore)
{
    Lyrics lyrics = Lyrics::fromLrc("[00:01.00]a\n[00:03.00]b\n[00:03.00]c\n[00:07.00]d");
    EXPECT_FALSE(lyrics.lineIndex(0.99));
    EXPECT_EQ(lyrics.lineIndex(1), 0u);
    EXPECT_EQ(lyrics.lineIndex(2.5), 0u);
    // Two lines start at 3 s, and the later one in the list wins.
    EXPECT_EQ(lyrics.lineIndex(3), 2u);
    EXPECT_EQ(lyrics.lineIndex(100), 3u);
    EXPECT_FALSE(Lyrics().lineIndex(5));
}

TEST(Lrc, WordProgressOfStampedWords)
{
    Lyrics lyrics = Lyrics::fromLrc("[00:10.00]<00:10.00>one <00:11.00>two <00:13.00>three\n[00:15.00]next");
    // A word fills evenly from its own stamp to the next one, and the last word fills until the
    // next line starts: "three" runs from 13 to 15, so it is half full at 14.
    EXPECT_THAT(lyrics.wordProgress(0, 10.5), ::testing::ElementsAre(0.5, 0, 0));
    EXPECT_THAT(lyrics.wordProgress(0, 12), ::testing::ElementsAre(1, 0.5, 0));
    EXPECT_THAT(lyrics.wordProgress(0, 14), ::testing::ElementsAre(1, 1, 0.5));
    EXPECT_THAT(lyrics.wordProgress(0, 9), ::testing::ElementsAre(0, 0, 0));
}

TEST(Lrc, WordProgressByWeightWhenAWordLacksAStamp)
{
    // Last line, four words without stamps: the span is 3 s, filled over the first 2.7 s.
    Lyrics last = Lyrics::fromLrc("[00:20.00]aa bb cc dd");
    auto at = [&](double t) { return last.wordProgress(0, t); };
    EXPECT_THAT(at(20), ::testing::ElementsAre(0, 0, 0, 0));
    // Four words of equal weight share 2.7 s, 0.675 s each, so the first is full here.
    EXPECT_THAT(at(20.675), ::testing::ElementsAre(::testing::DoubleNear(1, 1e-9), 0, 0, 0));
    EXPECT_THAT(at(22.7 - 1e-6), ::testing::Each(::testing::Gt(0.99)));
    EXPECT_THAT(at(22.71), ::testing::Each(1));

    // One unstamped word switches the whole line to weights (here 1 : 3 over 0.9 s).
    Lyrics mixed = Lyrics::fromLrc("[00:00.00]<00:00.50>a bcd\n[00:01.00]x");
    // "a" takes a quarter of 0.9 s, 0.225 s. It is full before its own stamp at 0.50, which shows
    // that the stamp is not used.
    EXPECT_THAT(mixed.wordProgress(0, 0.225), ::testing::ElementsAre(1, 0));

    // Weights count characters, not bytes: "canción" weighs 7 against "dos" 3, so at
    // 0.45 s of the 0.9 s the first word is full and the second has not begun.
    Lyrics accented = Lyrics::fromLrc("[00:00.00]canción dos\n[00:01.00]x");
    // By characters the first word gets 0.9 * 7 / 10 = 0.63 s. By bytes it would weigh 8 of 11 and
    // still be filling at this time.
    EXPECT_THAT(accented.wordProgress(0, 0.63), ::testing::ElementsAre(::testing::DoubleNear(1, 1e-9), 0));
    EXPECT_THAT(accented.wordProgress(0, 0.5), ::testing::ElementsAre(::testing::DoubleNear(0.5 / 0.63, 1e-9), 0));

    // A span of at most 0.1 s uses 0.09 s.
    Lyrics tight = Lyrics::fromLrc("[00:00.00]a\n[00:00.05]b");
    EXPECT_THAT(tight.wordProgress(0, 0.045), ::testing::ElementsAre(::testing::DoubleNear(0.5, 1e-9)));
}

// Reserves the full size first, since the limit tests build texts of about a MiB from short
// pieces.
std::string repeated(std::string_view piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(Lrc, AllStampsOfALineShareItsWords)
{
    // Thousands of stamps before thousands of words: one copy of the words, not one per
    // stamp (that took gigabytes).
    const std::string lrc = repeated("[00:01.00]", Lyrics::maxLines) + repeated("la ", Lyrics::maxWordsPerLine);
    const Lyrics lyrics = Lyrics::fromLrc(lrc);
    ASSERT_EQ(lyrics.lines.size(), Lyrics::maxLines);
    EXPECT_EQ(lyrics.lines.back().words().size(), Lyrics::maxWordsPerLine);
    // Compares addresses, because separate copies of the words would pass a comparison by value.
    for (const auto &line : lyrics.lines)
        ASSERT_EQ(line.content.get(), lyrics.lines.front().content.get());

    // An offset moves the shared word times once, and the lines still share them.
    const Lyrics offset = Lyrics::fromLrc("[00:05.00][00:09.00]<00:05.50>a <00:06.00>b\n[offset:500]");
    ASSERT_EQ(offset.lines.size(), 2u);
    // One shift of 0.5 s gives 5.0 and 5.5. Shifting once for each of the two lines that share the
    // words would give 4.5 and 5.0.
    EXPECT_EQ(offset.lines[0].words(), (std::vector<LyricWord>{{5.0, "a"}, {5.5, "b"}}));
    EXPECT_EQ(offset.lines[0].content.get(), offset.lines[1].content.get());
}

TEST(Lrc, TextPastALimitIsNoLyrics)
{
    const std::string line = "[00:01.00]la la\n";
    struct Case {
        const char *name;
        std::string text;
        bool parses;
    };
    // 104 bytes a line: as many lines as allowed come just under a MiB.
    const std::string longLine = "[00:01.00]" + repeated("palabras ", 10) + "fin\n";
    // Each limit is tried at its edge and just past it. Stamps count as lines even when they share
    // one row of text. The text over a MiB has a single stamped line, so only its size can refuse
    // it. The last case is just 80,000 bytes long, so it is refused for its counts and not for its
    // size.
    const Case cases[] = {
        {"a MiB of ordinary lines", repeated(longLine, Lyrics::maxLines), true},
        {"over a MiB", line + repeated("x", Lyrics::maxTextBytes), false},
        {"as many lines as allowed", repeated(line, Lyrics::maxLines), true},
        {"one line too many", repeated(line, Lyrics::maxLines + 1), false},
        {"one stamp too many", repeated("[00:01.00]", Lyrics::maxLines + 1) + "la", false},
        {"as many words as allowed", "[00:01.00]" + repeated("la ", Lyrics::maxWordsPerLine), true},
        {"one word too many", "[00:01.00]" + repeated("la ", Lyrics::maxWordsPerLine + 1), false},
        {"3,200 stamps, 16,000 words", repeated("[00:01.00]", 3200) + repeated("la ", 16000), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // tryFromLrc returns nothing for a text over a limit, where fromLrc gives lyrics without
        // lines.
        const std::optional<Lyrics> parsed = Lyrics::tryFromLrc(c.text);
        EXPECT_EQ(parsed.has_value(), c.parses);
        if (parsed)
            EXPECT_FALSE(parsed->isEmpty());
        else
            EXPECT_TRUE(Lyrics::fromLrc(c.text).lines.empty());
    }
}

TEST(Lrc, WordProgressOfGapsAndBadIndexes)
{
    Lyrics lyrics = Lyrics::fromLrc("[00:01.00]\n[00:02.00]a");
    // A gap has no words, so there is no fill to report.
    EXPECT_TRUE(lyrics.wordProgress(0, 1.5).empty());
    EXPECT_TRUE(lyrics.wordProgress(2, 1.5).empty());
    // The largest index: a bounds check written as index + 1 would wrap to 0 and let it through.
    EXPECT_TRUE(lyrics.wordProgress(static_cast<std::size_t>(-1), 1.5).empty());
    EXPECT_TRUE(Lyrics().wordProgress(0, 0).empty());
}

} // namespace
