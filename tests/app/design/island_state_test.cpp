/*
 * Checks the geometry of the island with plain numbers and no window. NotchMetrics::of turns a
 * screen's frame, visible frame and optional side areas into a width, a height and whether there
 * is a notch; size() then adds to these for each state and scale. The island's anchor is worked
 * out from the screen alone.
 */
#include "design/island_state.h"

#include <gtest/gtest.h>

using namespace velta;

namespace {

// Only the top edge of the visible frame moves down by the strip; the bottom stays. Both side
// areas are left unset, which means no notch until a test fills them in.
ScreenInfo screen(QRectF frame, double strip)
{
    return {frame, frame.adjusted(0, strip, 0, 0), std::nullopt, std::nullopt};
}

} // namespace

TEST(IslandStateTest, SizesForANotchAtEachScale)
{
    const NotchMetrics notch{179, 32, true};
    struct Row {
        IslandState state;
        double scale, width, height;
    };
    // Resting adds 12 to the notch's width at any scale. Compact adds 68 × scale to that: 191 +
    // 54.4 = 245.4 at 0.8. The two open states add 8 + 116 × scale: 191 + 8 + 150.8 = 349.8 at
    // 1.3. Heights ignore the scale: 32 + 54 = 86 and 32 + 152 = 184.
    const Row rows[] = {
        {IslandState::resting, 0.8, 191, 32},    {IslandState::resting, 1.0, 191, 32},
        {IslandState::resting, 1.3, 191, 32},    {IslandState::compact, 0.8, 245.4, 32},
        {IslandState::compact, 1.0, 259, 32},    {IslandState::compact, 1.3, 279.4, 32},
        {IslandState::activity, 0.8, 291.8, 86}, {IslandState::activity, 1.0, 315, 86},
        {IslandState::activity, 1.3, 349.8, 86}, {IslandState::expanded, 0.8, 291.8, 184},
        {IslandState::expanded, 1.0, 315, 184},  {IslandState::expanded, 1.3, 349.8, 184},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << int(row.state) << " at " << row.scale);
        QSizeF s = size(row.state, notch, row.scale);
        EXPECT_NEAR(s.width(), row.width, 1e-9);
        EXPECT_EQ(s.height(), row.height);
    }
}

TEST(IslandStateTest, SizesForTheFallbackAtStandard)
{
    const NotchMetrics fallback{190, 24, false};
    // The same additions on a base of 190 by 24: 190 + 12 = 202 wide at rest, 24 + 152 = 176 high
    // when expanded.
    EXPECT_EQ(size(IslandState::resting, fallback, 1.0), QSizeF(202, 24));
    EXPECT_EQ(size(IslandState::compact, fallback, 1.0), QSizeF(270, 24));
    EXPECT_EQ(size(IslandState::activity, fallback, 1.0), QSizeF(326, 78));
    EXPECT_EQ(size(IslandState::expanded, fallback, 1.0), QSizeF(326, 176));
}

TEST(NotchMetricsTest, WithoutANotchTheTopStripGivesTheHeightBetween24AndANotchsHeight)
{
    // A tall panel (or a dock along the top) does not make a tall island.
    EXPECT_EQ(NotchMetrics::of(screen({0, 0, 1440, 900}, 64)), (NotchMetrics{190, 32, false}));
    EXPECT_EQ(NotchMetrics::of(screen({0, 0, 1440, 900}, 200)), (NotchMetrics{190, 32, false}));
    EXPECT_EQ(NotchMetrics::of(screen({0, 0, 1440, 900}, 32)), (NotchMetrics{190, 32, false}));
    // This frame starts at y 100, so the strip has to be measured from the frame's top and not
    // from zero.
    EXPECT_EQ(NotchMetrics::of(screen({1440, 100, 1920, 1080}, 28)), (NotchMetrics{190, 28, false}));
    EXPECT_EQ(NotchMetrics::of(screen({0, 0, 1440, 900}, 0)), (NotchMetrics{190, 24, false}));
    EXPECT_EQ(NotchMetrics::of(screen({0, 0, 1440, 900}, 10)), (NotchMetrics{190, 24, false}));
}

TEST(NotchMetricsTest, ANotchIsMeasuredBetweenTheAreasWithTheLeftHeight)
{
    // The width is the gap between the areas, 845 − 666 = 179. The height is the left area's 32,
    // though the right area and the strip are both 38.
    ScreenInfo s = screen({0, 0, 1512, 982}, 38);
    s.auxiliaryTopLeftArea = QRectF(0, 0, 666, 32);
    s.auxiliaryTopRightArea = QRectF(845, 0, 667, 38);
    EXPECT_EQ(NotchMetrics::of(s), (NotchMetrics{179, 32, true}));

    ScreenInfo onlyLeft = s;
    onlyLeft.auxiliaryTopRightArea.reset();
    EXPECT_EQ(NotchMetrics::of(onlyLeft), (NotchMetrics{190, 32, false}));
    // An area without width counts as absent, so the fallback width applies and the strip of 38 is
    // held to 32.
    ScreenInfo emptyRight = s;
    emptyRight.auxiliaryTopRightArea = QRectF(845, 0, 0, 38);
    EXPECT_EQ(NotchMetrics::of(emptyRight), (NotchMetrics{190, 32, false}));
}

TEST(NotchMetricsTest, TheIslandHangsBelowATopPanelButOverANotch)
{
    struct Row {
        double strip;
        QPointF anchor;
    };
    // A panel's strip of 28, 64 or 200 stays in sight above the island.
    for (const Row &row : {Row{0, {720, 0}}, Row{28, {720, 28}}, Row{64, {720, 64}}, Row{200, {720, 200}}}) {
        SCOPED_TRACE(row.strip);
        EXPECT_EQ(screen({0, 0, 1440, 900}, row.strip).islandAnchor(), row.anchor);
    }
    // A second screen below the first, its panel 30 high.
    EXPECT_EQ(screen({0, 900, 1920, 1080}, 30).islandAnchor(), QPointF(960, 930));
    // A visible frame that is most of the screen away is no panel.
    EXPECT_EQ(screen({0, 0, 1440, 900}, 600).islandAnchor(), QPointF(720, 0));

    ScreenInfo notched = screen({0, 0, 1512, 982}, 38);
    notched.auxiliaryTopLeftArea = QRectF(0, 0, 666, 32);
    notched.auxiliaryTopRightArea = QRectF(846, 0, 666, 32);
    // With a notch the strip of 38 is ignored and the island starts at the frame's top, centred on
    // the gap: (666 + 846) / 2 = 756.
    EXPECT_EQ(notched.islandAnchor(), QPointF(756, 0));
}

TEST(NotchMetricsTest, OnANarrowScreenTheOpenIslandFitsBetweenItsEdges)
{
    for (const double screenWidth : {320.0, 360.0, 1440.0}) {
        SCOPED_TRACE(screenWidth);
        const NotchMetrics m = NotchMetrics::of(screen({0, 0, screenWidth, 640}, 0));
        EXPECT_LE(m.width, 190);
        for (const double scale : {0.8, 1.0, 1.3})
            EXPECT_LE(size(IslandState::expanded, m, scale).width(), screenWidth);
    }
    // At scale 1.3 the expanded island is 12 + 8 + 150.8 = 170.8 wider than its base, which leaves
    // 320 − 170.8 = 149.2.
    EXPECT_NEAR(NotchMetrics::of(screen({0, 0, 320, 640}, 0)).width, 149.2, 1e-9);
    EXPECT_EQ(NotchMetrics::of(screen({0, 0, 1440, 900}, 0)).width, 190);
}
