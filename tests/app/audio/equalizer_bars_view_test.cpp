/*
 * Checks the equalizer bars from the height formula up to the drawn widget. The first test calls
 * the static height() with made-up snapshots and times. The second renders a real view and follows
 * its link to a SpectrumBuffer: a visible, playing view watches the buffer, and hiding or pausing
 * it ends that after a delay. The steps of the second test build on each other, so their order
 * matters.
 */
#include "audio/equalizer_bars_view.h"

#include "animation/frame_clock.h"
#include "wait.h"

#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

using namespace velta;
using namespace std::chrono_literals;
using Clock = EqualizerBarsView::Clock;

namespace {

// The height of each bar as drawn: the run of tinted pixels in its column.
std::vector<int> drawnHeights(EqualizerBarsView &view)
{
    // The view needs a strongly red tint before this is called, as the pixel test below counts red
    // above 128 with green under 100.
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    view.render(&image);
    std::vector<int> heights;
    for (int i = 0; i < EqualizerBarsView::barCount; ++i) {
        const int x = i * 5 + 1; // the middle of bar i
        int h = 0;
        for (int y = 0; y < image.height(); ++y)
            h += qRed(image.pixel(x, y)) > 128 && qGreen(image.pixel(x, y)) < 100; // the tint, not the window
        heights.push_back(h);
    }
    return heights;
}

// Edges fall between pixels: a drawn height is within a pixel of the bar's.
void expectHeights(EqualizerBarsView &view, const std::vector<double> &expected)
{
    const std::vector<int> heights = drawnHeights(view);
    // Compares as many bars as `expected` holds, which must not exceed barCount.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(heights[i], expected[i], 1) << i;
}

} // namespace

TEST(EqualizerBarsViewTest, LevelsWithinASecondOfSoundElseTheSineAndDotsAtRest)
{
    const Clock::time_point now = Clock::now();
    // Half a second old, so still used. The level 2 is capped at 1: 3 + 13 × 1 = 16, while 0.25
    // gives 6.25.
    const SpectrumBuffer::Snapshot heard{{0, 0.25f, 0.5f, 1, 2}, now - 500ms};
    // Exactly one second old already counts as silence. Its full levels would give 16, so staying
    // under 12.1 below shows they are ignored.
    const SpectrumBuffer::Snapshot quiet{{1, 1, 1, 1, 1}, now - 1s};
    const SpectrumBuffer::Snapshot never{}; // last sound in the distant past
    for (int i = 0; i < EqualizerBarsView::barCount; ++i) {
        EXPECT_EQ(EqualizerBarsView::height(i, false, heard, now), 3);
        EXPECT_EQ(EqualizerBarsView::height(i, true, heard, now),
                  3 + 13 * std::min(1.0, double(heard.levels[size_t(i)])));
        // Old sound, no sound yet and no snapshot must all fall back to the sine, sampled in 37 ms
        // steps over two seconds.
        for (const auto &snapshot : {std::optional(quiet), std::optional(never), std::optional<SpectrumBuffer::Snapshot>()})
            for (int ms = 0; ms < 2000; ms += 37) {
                const double h = EqualizerBarsView::height(i, true, snapshot, now + std::chrono::milliseconds(ms));
                EXPECT_GE(h, 3);
                EXPECT_LE(h, 12.1 + 1e-9);
            }
    }
    // The sine moves each bar at its own speed.
    EXPECT_NE(EqualizerBarsView::height(0, true, std::nullopt, now), EqualizerBarsView::height(0, true, std::nullopt, now + 100ms));
}

TEST(EqualizerBarsViewTest, DrawsFiveBarsInItsFrameAndRedrawsOnlyWhilePlaying)
{
    SpectrumBuffer buffer;
    buffer.publish({1, 0.5f, 0, 0.5f, 1}, true, Clock::now());
    EqualizerBarsView view;
    view.setTint(QColor(255, 0, 0));
    view.setSpectrum(&buffer);
    EXPECT_EQ(view.size(), QSize(23, 16));
    view.show();
    // The published levels are fresh, yet a view that is not playing draws dots of height 3.
    expectHeights(view, {3, 3, 3, 3, 3});
    EXPECT_FALSE(view.isAnimating());

    view.setPlaying(true);
    EXPECT_TRUE(view.isAnimating());
    // The bars redraw no faster than an interval of 33: a frameInterval() of 16 gives 33, one of
    // 40 stays 40.
    EXPECT_EQ(FrameClock::shared().interval(), std::max(FrameClock::shared().frameInterval(), 33));
    // Relies on less than a second having passed since publish(); after that the sine would
    // replace these levels.
    expectHeights(view, {16, 9.5, 3, 9.5, 16}); // 3 + 13 × level
    EXPECT_EQ(view.size(), QSize(23, 16));

    EXPECT_TRUE(buffer.watched()) << "the bars show the levels";
    int changes = 0;
    // Set once the buffer is already watched, so the first change counted is the loss of its
    // watcher.
    buffer.onWatchedChanged = [&] { ++changes; };

    view.hide();
    EXPECT_FALSE(view.isAnimating()); // off screen nothing redraws
    QTest::qWait(100);
    view.show(); // the island swapping its bars: the analysis stays up
    EXPECT_TRUE(buffer.watched());
    view.hide();
    ASSERT_TRUE(test::waitUntil([&] { return !buffer.watched(); })) << "hidden bars stop watching";
    // The short hide and show above must not have reported anything: a release and a new watch
    // there would bring the count to 3.
    EXPECT_EQ(changes, 1);
    view.show();
    EXPECT_TRUE(buffer.watched());
    // The callback refers to the local `changes`, which is destroyed before the buffer and the
    // view.
    buffer.onWatchedChanged = nullptr;
    SpectrumBuffer other;
    view.setSpectrum(&other);
    // Moving to another buffer releases the old one at once, without the delay that hiding has.
    EXPECT_FALSE(buffer.watched());
    EXPECT_TRUE(other.watched());
    view.setPlaying(false);
    EXPECT_FALSE(view.isAnimating());
    ASSERT_TRUE(test::waitUntil([&] { return !other.watched(); })) << "resting dots show no levels";
    view.setPlaying(true);
    {
        // A second watcher on the same buffer, destroyed while shown and playing. If it left its
        // watch behind, the wait after view.hide() would time out.
        EqualizerBarsView second;
        second.setSpectrum(&other);
        second.setPlaying(true);
        second.show();
        EXPECT_TRUE(other.watched());
    }
    view.hide();
    ASSERT_TRUE(test::waitUntil([&] { return !other.watched(); })) << "a view gone stops watching";
}
