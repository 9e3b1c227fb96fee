/*
 * Checks the two colours ArtworkPalette takes from an image, one for each half, and that artwork
 * without a readable image gives none.
 */
#include "music/artwork_palette.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using namespace velta;

namespace {

TEST(ArtworkPalette, AveragesEachHalfAndMakesItVivid)
{
    QImage grey(10, 6, QImage::Format_RGB32);
    grey.fill(QColor(100, 100, 100));
    auto colors = ArtworkPalette::colors(grey);
    ASSERT_TRUE(colors);
    ASSERT_EQ(colors->size(), 2);
    EXPECT_EQ((*colors)[0], (*colors)[1]);
    // The grey has no saturation of its own, so all of it here was added, and both halves come out
    // alike.
    EXPECT_NEAR((*colors)[0].hsvSaturationF(), 0.4025, 0.005);
    EXPECT_GE((*colors)[0].valueF(), 0.85 - 1e-6);
    EXPECT_EQ((*colors)[0].hsvHue(), 0);

    // Left red, right half blue then green: the right average is teal-ish, not red.
    QImage split(8, 4, QImage::Format_RGB32);
    split.fill(Qt::red);
    QPainter painter(&split);
    painter.fillRect(4, 0, 4, 2, Qt::blue);
    painter.fillRect(4, 2, 4, 2, Qt::green);
    painter.end();
    colors = ArtworkPalette::colors(split);
    ASSERT_TRUE(colors);
    EXPECT_EQ((*colors)[0].hsvHue(), 0);
    EXPECT_NEAR((*colors)[0].hsvSaturationF(), 1, 1e-3);
    // Equal areas of blue and green average to about (0, 128, 128), whose hue is 180.
    EXPECT_NEAR((*colors)[1].hsvHue(), 180, 2);

    // A one-pixel-wide image still has two halves.
    EXPECT_TRUE(ArtworkPalette::colors(QImage(1, 3, QImage::Format_RGB32)));
}

TEST(ArtworkPalette, UnreadableArtworkGivesNothing)
{
    EXPECT_FALSE(ArtworkPalette::colors(std::optional<ArtworkBytes>()));
    EXPECT_FALSE(ArtworkPalette::colors(std::optional<ArtworkBytes>(ArtworkBytes{})));
    // Three separate cases: no artwork, artwork of zero bytes, and the start of a PNG signature
    // with no image behind it.
    EXPECT_FALSE(ArtworkPalette::colors(std::optional<ArtworkBytes>(ArtworkBytes{0x89, 'P', 'N', 'G'})));
}

} // namespace
