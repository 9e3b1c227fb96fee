/*
 * Paints a LyricsView into images and measures the pixels of its two rows, next to direct checks
 * of rows() and karaoke(), of clicks and of the frame clock. A test puts a track and its elapsed
 * time into the fixture's store, builds a view on that store, sizes it and paints it. Two times
 * are at work: the store's decides which line and word are sung, while the one given to paint()
 * moves the slide between lines. A slide can thus be sampled without waiting, but a view already
 * painted needs settledShot() once its line changes.
 */
#include "lyrics/lyrics_view.h"

#include "animation/frame_clock.h"
#include "design/island_font.h"
#include "support/now_playing_fixture.h"

#include <QLinearGradient>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

using namespace velta;
using namespace std::chrono_literals;

namespace {

// The bounding box of the pixels found, both ends inclusive, in image coordinates. These are never
// negative, so -1 can stand for "nothing found".
struct Ink {
    int left = -1;
    int right = -1;
    int top = -1;
    int bottom = -1;
    int brightest = 0;
    bool any() const { return left >= 0; }
    int height() const { return bottom - top + 1; }
};

// Where something is drawn on black inside `area`, and its brightest channel.
Ink inkIn(const QImage &image, const QRectF &area, const std::function<bool(QColor)> &counts = {})
{
    Ink ink;
    // The area grows outwards to whole pixels and is then clipped, so pixelColor() is never asked
    // for a point outside the image.
    const QRect r = area.toAlignedRect().intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int v = std::max({c.red(), c.green(), c.blue()});
            // Faint antialiasing below 24 of 255 is no ink. An empty filter accepts every colour.
            if (v < 24 || (counts && !counts(c)))
                continue;
            ink.brightest = std::max(ink.brightest, v);
            // The first hit must replace the -1, which std::min would otherwise keep for good; the
            // right and bottom edges need no such case, as std::max leaves -1 by itself.
            ink.left = ink.left < 0 ? x : std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
            ink.top = ink.top < 0 ? y : std::min(ink.top, y);
            ink.bottom = std::max(ink.bottom, y);
        }
    return ink;
}

// How wide the first run of ink is, from its left edge to the first blank gap.
int firstWordWidth(const QImage &image, const QRectF &area)
{
    const QRect r = area.toAlignedRect().intersected(image.rect());
    auto inked = [&](int x) {
        for (int y = r.top(); y <= r.bottom(); ++y)
            if (qGray(image.pixel(x, y)) >= 24)
                return true;
        return false;
    };
    int x = r.left();
    while (x <= r.right() && !inked(x))
        ++x;
    const int start = x;
    // The word ends only at three blank columns in a row, so the narrow space between two letters
    // does not cut it. With ink in columns 0 to 5 and 8 to 10 the scan passes 6 and 7, stops at 11
    // and gives a width of 11. Looking two columns ahead is also why it stops short of the right
    // edge.
    while (x + 2 <= r.right() && (inked(x) || inked(x + 1) || inked(x + 2)))
        ++x;
    return x - start;
}

// True for the test accent (230, 20, 20), also when faded over black; white text has equal
// channels at every opacity and fails.
bool reddish(QColor c)
{
    return c.red() > 100 && c.green() < c.red() / 2;
}

// White at any opacity over black passes. Even the faintest accent pixel that inkIn() lets
// through, about (24, 2, 2), has channels 22 apart and fails.
bool grey(QColor c)
{
    return std::abs(c.red() - c.green()) < 12 && std::abs(c.green() - c.blue()) < 12;
}

class LyricsViewTest : public test::NowPlayingFixture {
protected:
    // The track is paused, so the sung position stays at `at` however long the test takes between
    // two frames.
    void pause(double at)
    {
        store.setInfo(NowPlayingInfo{"Canción", "Banda", "", 200, at, false, std::nullopt});
    }

    QImage shotAt(LyricsView &view, ContinuousClock::time_point now)
    {
        // The image is sized in device pixels and then told its ratio, so the view still paints in
        // its own logical coordinates.
        QImage image(view.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        // A new QImage holds undefined pixels. On black, the brightness of white text also gives
        // its opacity: 0.4 reads as 0.4 * 255 = 102.
        image.fill(Qt::black);
        QPainter p(&image);
        view.paint(p, now);
        return image;
    }

    // The view once the rows have slid to where the store's time puts them.
    QImage settledShot(LyricsView &view)
    {
        const auto now = ContinuousClock::now();
        // This frame lets the view notice a changed line and start its slide; without it the later
        // frame would be the first to see the change and would show the slide's beginning.
        shotAt(view, now);
        return shotAt(view, now + 2s);
    }

    // Device pixels per logical pixel for every shotAt(); a test that compares two views must
    // paint both at the same value.
    double ratio = 1;
};

} // namespace

TEST_F(LyricsViewTest, BeforeTheFirstLineANoteStandsOverTheFirstLine)
{
    const Lyrics lyrics = Lyrics::fromLrc("[00:05.00]uno\n[00:10.00]dos\n[00:15.00]tres");
    struct Row {
        double t;
        std::optional<std::size_t> current;
        std::optional<std::size_t> next;
    };
    // A line is current from its exact start, so 5 s already gives index 0. At 12 s the line from
    // 10 s is current and index 2 comes next; at 20 s nothing follows the last line.
    for (const Row &row : {Row{1, std::nullopt, 0}, Row{5, 0, 1}, Row{12, 1, 2}, Row{20, 2, std::nullopt}}) {
        const LyricsView::Rows rows = LyricsView::rows(lyrics, row.t);
        EXPECT_EQ(rows.current, row.current) << row.t;
        EXPECT_EQ(rows.next, row.next) << row.t;
    }
    const LyricsView::Rows none = LyricsView::rows(Lyrics(), 3);
    EXPECT_FALSE(none.current);
    EXPECT_FALSE(none.next);

    pause(1);
    LyricsView view(store, prefs, lyrics);
    view.resize(228, 40);
    const QImage image = shot(view);
    // The note is dim, and so is the first line below it.
    const Ink note = inkIn(image, view.currentRowRect());
    ASSERT_TRUE(note.any());
    // White at opacity 0.4 on black is 102, and four levels are left for rounding.
    EXPECT_LE(note.brightest, 0.4 * 255 + 4);
    EXPECT_LT(note.right - note.left, 16); // one glyph, not a line
    const Ink next = inkIn(image, view.nextRowRect());
    ASSERT_TRUE(next.any());
    EXPECT_LE(next.brightest, 0.42 * 255 + 4);

    // Without lines only the note is there.
    LyricsView empty(store, prefs, Lyrics());
    empty.resize(228, 40);
    const QImage bare = shot(empty);
    EXPECT_TRUE(inkIn(bare, empty.currentRowRect()).any());
    EXPECT_FALSE(inkIn(bare, empty.nextRowRect()).any());
}

TEST_F(LyricsViewTest, WordsBrightenAsTheyAreSungAndTakeTheAccentWhenComplete)
{
    const Lyrics lyrics = Lyrics::fromLrc("[00:01.00]<00:01.00>Uno <00:02.00>dos <00:03.00>tres\n[00:04.00]fin");
    struct Row {
        double t;
        std::vector<bool> accent;
        std::vector<double> opacity;
    };
    // A word brightens evenly from 0.4 to 1 between its own start and the next word's: "dos" runs
    // from 2 to 4 less one, so at 2.5 it is half sung, 0.4 + 0.6 * 0.5 = 0.7. The last word ends
    // where the next line starts, at 4 s. The accent comes only with the end of a word: not yet at
    // 1.999, but at 2.0.
    const Row rows[] = {{1.0, {false, false, false}, {0.4, 0.4, 0.4}},
                        {1.999, {false, false, false}, {0.4 + 0.6 * 0.999, 0.4, 0.4}},
                        {2.0, {true, false, false}, {1, 0.4, 0.4}},
                        {2.5, {true, false, false}, {1, 0.7, 0.4}},
                        {3.9, {true, true, false}, {1, 1, 0.4 + 0.6 * 0.9}}};
    for (const Row &row : rows) {
        const auto segments = LyricsView::karaoke(lyrics, 0, row.t);
        ASSERT_EQ(segments.size(), 3u);
        // A segment keeps its trailing space, so the segments laid end to end give the whole line.
        EXPECT_EQ(segments[0].text, QStringLiteral("Uno "));
        EXPECT_EQ(segments[2].text, QStringLiteral("tres"));
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(segments[k].accent, row.accent[k]) << row.t << " word " << k;
            EXPECT_NEAR(segments[k].opacity, row.opacity[k], 1e-9) << row.t << " word " << k;
        }
    }

    // A chosen accent colours the finished words, not the artwork's colours.
    prefs.setAccentSource(Preferences::AccentSource::custom);
    prefs.setCustomAccent(QColor(230, 20, 20));
    pause(2.5);
    LyricsView view(store, prefs, lyrics);
    view.resize(228, 40);
    const QImage image = shot(view);
    const QRectF row = view.currentRowRect();
    const Ink red = inkIn(image, row, reddish);
    const Ink dim = inkIn(image, row, grey);
    ASSERT_TRUE(red.any());
    ASSERT_TRUE(dim.any());
    EXPECT_LT(red.right, dim.left); // "Uno" done, the rest still white
    // The brightest grey must be "dos" at 0.7, about 178. "tres" at 0.4 reaches only 102, so the
    // lower bound below also proves that the half-sung word has brightened.
    EXPECT_LE(dim.brightest, 0.7 * 255 + 4);
    EXPECT_GE(dim.brightest, 0.7 * 255 - 30);
}

TEST_F(LyricsViewTest, AGapIsDotsWhenSungAndANoteWhenNext)
{
    const Lyrics lyrics = Lyrics::fromLrc("[00:01.00]uno\n[00:03.00]\n[00:05.00]dos");
    // A stamp with no text after it is kept as a line of its own, which ends "uno" at 3 s.
    ASSERT_TRUE(lyrics.lines[1].isGap());
    const auto dots = LyricsView::karaoke(lyrics, 1, 3.5);
    ASSERT_EQ(dots.size(), 1u);
    EXPECT_EQ(dots[0].text, QStringLiteral("• • •"));
    EXPECT_FALSE(dots[0].accent);
    // A quarter of the gap has passed by 3.5 s, which would make a word 0.55; dots do not
    // brighten.
    EXPECT_EQ(dots[0].opacity, 0.4);

    // Sung: three dim dots spread across a few glyphs.
    pause(3.5);
    LyricsView view(store, prefs, lyrics);
    view.resize(228, 40);
    const Ink sung = inkIn(shot(view), view.currentRowRect());
    ASSERT_TRUE(sung.any());
    EXPECT_LE(sung.brightest, 0.4 * 255 + 4);
    EXPECT_GT(sung.right - sung.left, 10);

    // Next: a note, as narrow as one glyph.
    pause(1.5);
    // The view was last painted at 3.5 s, so going back to 1.5 s changes its line and the slide
    // has to finish before the row is measured.
    const Ink next = inkIn(settledShot(view), view.nextRowRect());
    ASSERT_TRUE(next.any());
    EXPECT_LT(next.right - next.left, 12);
}

TEST_F(LyricsViewTest, ALongLineShrinksThenEndsWithinTheRow)
{
    QString words;
    for (int i = 0; i < 30; ++i)
        words += QStringLiteral("Hola ");
    pause(1.5);
    LyricsView shortLine(store, prefs, Lyrics::fromLrc("[00:01.00]Hola"));
    LyricsView longLine(store, prefs, Lyrics::fromLrc("[00:01.00]" + words.trimmed().toStdString()));
    shortLine.resize(228, 40);
    longLine.resize(228, 40);
    const QImage shrunk = shot(longLine);
    const double small = firstWordWidth(shrunk, longLine.currentRowRect());
    const double full = firstWordWidth(shot(shortLine), shortLine.currentRowRect());
    // Both lines begin with the same word, so the ratio of its two widths is the ratio of the type
    // sizes; the tolerance covers widths counted in whole pixels.
    EXPECT_NEAR(small / full, 0.75, 0.08); // smaller type, down to three quarters
    const Ink line = inkIn(shrunk, longLine.currentRowRect());
    EXPECT_GT(line.right, 228 - 20); // filled to the end, then cut
    EXPECT_LT(line.right, 228);
}

TEST_F(LyricsViewTest, ClickingALineSeeksToItsStart)
{
    ASSERT_TRUE(startPlayer([](test::FakeMprisPlayer &p) {
        // Half a second in, the first line at 5 s is still ahead: the current row holds the note
        // and the next row holds "uno".
        p.status = QStringLiteral("Paused");
        p.positionUs = 500000;
    }));
    const Lyrics lyrics = Lyrics::fromLrc("[00:05.00]uno\n[00:10.00]dos");
    LyricsView view(store, prefs, lyrics);
    view.resize(228, 40);
    auto seeks = [&] { return player->count(QStringLiteral("SetPosition")); };

    // The note before the first line is no button.
    QTest::mouseClick(&view, Qt::LeftButton, {}, view.currentRowRect().center().toPoint());
    // A call that must not come can only be ruled out by giving it time to arrive.
    QTest::qWait(100);
    EXPECT_EQ(seeks(), 0);

    QTest::mouseClick(&view, Qt::LeftButton, {}, view.nextRowRect().center().toPoint());
    ASSERT_TRUE(test::waitUntil([&] { return seeks() == 1; }));
    // The player is given microseconds, so the line at 5 s becomes 5000000.
    EXPECT_EQ(player->calls.last(), QStringLiteral("SetPosition /track/1 5000000"));
    // The store takes the new time without waiting for the player to report it. The click below
    // depends on this: the next row must already hold "dos".
    EXPECT_DOUBLE_EQ(store.info().elapsed, 5); // both rows move at once

    QTest::mouseClick(&view, Qt::LeftButton, {}, view.nextRowRect().center().toPoint());
    ASSERT_TRUE(test::waitUntil([&] { return seeks() == 2; }));
    EXPECT_EQ(player->calls.last(), QStringLiteral("SetPosition /track/1 10000000"));
}

TEST_F(LyricsViewTest, ANewLineSlidesInUnlessMotionIsReduced)
{
    const Lyrics lyrics = Lyrics::fromLrc("[00:01.00]primera línea\n[00:05.00]segunda\n[00:09.00]tercera");
    for (bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduced motion" : "motion");
        // The store outlives each round and stands at 5.5 s after the first, so it goes back
        // before the new view is built.
        pause(1.5);
        LyricsView view(store, prefs, lyrics);
        view.setReduceMotion(reduce);
        view.resize(228, 40);
        const auto t0 = ContinuousClock::now();
        shotAt(view, t0);
        pause(5.5);
        // The slide is timed from the frame that first sees the new line, not from the change in
        // the store, so this frame has to come before the one in the middle.
        shotAt(view, t0 + 1ms); // the change is seen here
        const QImage mid = shotAt(view, t0 + 90ms);
        const QImage settled = shotAt(view, t0 + 2s);

        LyricsView fresh(store, prefs, lyrics);
        fresh.resize(228, 40);
        // A view painted for the first time has no earlier line to slide from, so a single frame
        // is already settled.
        EXPECT_EQ(settled, shotAt(fresh, t0));
        // With motion the frame at 90 ms must still differ from the end; with reduced motion it
        // must already be the same.
        EXPECT_EQ(mid == settled, reduce);
    }
}

TEST_F(LyricsViewTest, AViewKeptOnScreenDrawsWhatAFreshOneDraws)
{
    // The view keeps its measured lines and its finished words between frames: whatever
    // changes must show as it would in a view drawn for the first time.
    const Lyrics lyrics = Lyrics::fromLrc("[00:01.00]<00:01.00>Uno <00:02.00>dos <00:03.00>tres\n"
                                          "[00:04.00]<00:04.00>cuatro <00:04.50>cinco\n[00:06.00]fin");
    const Lyrics other = Lyrics::fromLrc("[00:01.00]<00:01.00>Otra <00:03.00>canción\n[00:05.00]nada");
    LyricsView kept(store, prefs, lyrics);
    kept.resize(228, 40);
    struct Step {
        const char *what;
        std::function<void()> change;
    };
    // The steps build on one another and their order counts: the accent, the font and the doubled
    // pixels stay in force for all later steps, so the kept view is also checked with several
    // changes at once.
    const Step steps[] = {
        {"a word sung", [&] { pause(1.5); }},
        {"a word finished", [&] { pause(2.2); }},
        {"two words finished", [&] { pause(3.1); }},
        {"the next line", [&] { pause(4.6); }},
        {"another accent", [&] {
             prefs.setAccentSource(Preferences::AccentSource::custom);
             prefs.setCustomAccent(QColor(230, 20, 20));
         }},
        {"a narrower row", [&] { kept.resize(60, 40); }},
        {"another font", [&] {
             QFont font = kept.font();
             font.setFamily(QStringLiteral("DejaVu Serif"));
             kept.setFont(font);
         }},
        {"twice the pixels", [&] { ratio = 2; }},
        {"other lyrics", [&] {
             kept.resize(228, 40);
             kept.setLyrics(other);
             pause(3.5);
         }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // The fresh view takes its lyrics, size and font from the kept one after the change, so
        // the two can differ only in what the kept view remembers.
        LyricsView fresh(store, prefs, kept.lyrics());
        fresh.resize(kept.size());
        fresh.setFont(kept.font());
        EXPECT_EQ(settledShot(kept), settledShot(fresh));
    }
}

TEST_F(LyricsViewTest, EachWordOfTheSungLineLooksAsIfDrawnByItself)
{
    // The words come out of whole-line pictures, box by box: every word, the sung one
    // and those either side of it, must look as if drawn alone in its own style.
    const Lyrics lyrics = Lyrics::fromLrc("[00:01.00]<00:01.00>Jamás <00:02.00>fijó <00:03.00>jóvenes\n[00:05.00]fin");
    prefs.setAccentSource(Preferences::AccentSource::custom);
    prefs.setCustomAccent(QColor(230, 20, 20));
    // The times cover the middle of a word, the exact moment one ends and the next begins, and the
    // last instant before the final word is complete.
    for (double t : {1.5, 2.0, 2.5, 3.0, 3.999}) {
        SCOPED_TRACE(t);
        pause(t);
        LyricsView view(store, prefs, lyrics);
        view.resize(228, 40);
        const QImage drawn = settledShot(view);

        QImage expected(view.size(), QImage::Format_ARGB32_Premultiplied);
        expected.fill(Qt::black);
        QPainter p(&expected);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QFont font = islandFont(view.font(), LyricsView::currentPx, QFont::Bold);
        const QFontMetricsF fm(font);
        p.setFont(font);
        const QRectF row = view.currentRowRect();
        // The text is centred by its font height: in a row centred on 10, a height of 16 and an
        // ascent of 12 put the baseline at 10 - 8 + 12 = 14.
        const double baseline = row.center().y() - fm.height() / 2 + fm.ascent();
        const auto words = LyricsView::karaoke(lyrics, 0, t);
        // The width of the whole line has to be known before the first word is drawn, as the
        // gradient spans all of it.
        double width = 0;
        for (const LyricsView::Segment &word : words)
            width += fm.horizontalAdvance(word.text);
        // The accent runs along the whole line, from the colour to its faded copy.
        QColor faded(230, 20, 20);
        faded.setAlphaF(0.75f);
        QLinearGradient accent(0, 0, width, 0);
        accent.setColorAt(0, QColor(230, 20, 20));
        accent.setColorAt(1, faded);
        double x = 0;
        for (const LyricsView::Segment &word : words) {
            // The gradient is fixed to the painter's coordinates, so each finished word takes its
            // part of the line's colours from where it stands rather than starting the gradient
            // anew.
            p.setPen(word.accent ? QPen(QBrush(accent), 0) : QPen(whiteAt(word.opacity)));
            p.drawText(QPointF(x, baseline), word.text);
            x += fm.horizontalAdvance(word.text);
        }
        p.end();
        int worst = 0;
        for (int y = int(row.top()); y <= int(row.bottom()); ++y)
            for (int px = 0; px < view.width(); ++px) {
                const QColor a = drawn.pixelColor(px, y);
                const QColor b = expected.pixelColor(px, y);
                worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                                  std::abs(a.blue() - b.blue())});
            }
        // The largest difference in any channel of any pixel of the row counts; three levels leave
        // room for rounding when colours are blended.
        EXPECT_LE(worst, 3);
    }
}

TEST_F(LyricsViewTest, WhatStaysAsItWasIsNotDrawnAgainEachFrame)
{
    // A second of frames inside one sung word: only that word changes.
    const Lyrics lyrics = Lyrics::fromLrc("[00:01.00]<00:01.00>Uno <00:02.00>dos <00:04.00>tres\n[00:05.00]fin");
    LyricsView view(store, prefs, lyrics);
    view.resize(228, 40);
    pause(2.1);
    const auto start = ContinuousClock::now();
    shotAt(view, start);
    const int first = view.keptTextRenders();
    // A count above zero shows that the first frame was recorded, without which the equality at
    // the end would prove nothing.
    EXPECT_GT(first, 0);
    for (int frame = 1; frame <= 30; ++frame) {
        // The time runs from 2.15 s to 3.6 s, within "dos", which lasts from 2 to 4 s. A step past
        // 4 s would finish the word and change what the view keeps.
        pause(2.1 + frame / 30.0 * 1.5);
        shotAt(view, start + frame * 33ms);
    }
    EXPECT_EQ(view.keptTextRenders(), first);
}

TEST_F(LyricsViewTest, WhilePlayingItAsksTheFrameClockForThirtyFramesASecond)
{
    store.setInfo(NowPlayingInfo{"Canción", "Banda", "", 200, 1, true, std::nullopt});
    LyricsView view(store, prefs, Lyrics::fromLrc("[00:01.00]uno\n[00:05.00]dos"));
    view.resize(228, 40);
    view.show();
    FrameClock &clock = FrameClock::shared();
    ASSERT_TRUE(clock.isRunning(&view));
    // Nothing else runs here: the clock ticks at the lyrics' rate, not the screen's.
    EXPECT_EQ(clock.interval(), int(std::lround(1000 * LyricsView::frameInterval)));
    // The view must leave the clock as soon as the store says paused, with no wait or further
    // frame in between.
    pause(1);
    EXPECT_FALSE(clock.isRunning(&view));
}
