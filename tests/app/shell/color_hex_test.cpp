/*
 * Pins the text form of colours in both directions: colorFromHex() drops hashes at the ends and
 * reads exactly six characters or gives nothing, and hexText() writes six digits without a hash. A
 * round trip over greys ties the two together.
 */
#include "shell/color_hex.h"
#include "shell/velta_style.h"

#include <gtest/gtest.h>

using namespace velta;

TEST(ColorHex, ParsesSixDigitsWithHashesAtTheEnds)
{
    struct Case {
        const char *text;
        int r, g, b; // -1: no colour
    };
    // A sign takes one of the six places: "+ff880" reads as 0ff880, so 15, 248 and 128. "-00000"
    // is still zero and passes, "-00001" is negative and does not.
    for (Case c : {Case{"#ff8800", 255, 136, 0}, Case{"FF8800", 255, 136, 0}, Case{"##0a64ff#", 10, 100, 255},
                   Case{"+ff880", 15, 248, 128}, Case{"-00000", 0, 0, 0}, Case{"-00001", -1, 0, 0},
                   Case{"#ff88000", -1, 0, 0}, Case{"ff88g0", -1, 0, 0}, Case{"ff 880", -1, 0, 0},
                   Case{"", -1, 0, 0}, Case{"#", -1, 0, 0}, Case{"ff#880", -1, 0, 0}}) {
        SCOPED_TRACE(c.text);
        std::optional<QColor> color = colorFromHex(QString::fromUtf8(c.text));
        if (c.r < 0) {
            EXPECT_FALSE(color.has_value());
            continue;
        }
        ASSERT_TRUE(color.has_value());
        EXPECT_EQ(color->red(), c.r);
        EXPECT_EQ(color->green(), c.g);
        EXPECT_EQ(color->blue(), c.b);
        EXPECT_EQ(color->alpha(), 255);
    }
}

TEST(ColorHex, WritesSixUpperCaseDigitsAlways)
{
    EXPECT_EQ(hexText(QColor::fromRgb(255, 136, 0)), QStringLiteral("FF8800"));
    EXPECT_EQ(hexText(VeltaStyle::blue()), QStringLiteral("0A64FF"));
    EXPECT_EQ(hexText(VeltaStyle::deepBlue()), QStringLiteral("04226E"));
    EXPECT_EQ(hexText(QColor::fromHsv(30, 255, 255)), QStringLiteral("FF8000"));
    // Wide-gamut components beyond 0…1 are clamped instead of giving seven digits or a sign.
    EXPECT_EQ(hexText(QColor::fromRgbF(1.4f, -0.2f, 0.5f)), QStringLiteral("FF0080"));
    // An invalid colour still gives six digits, those of a fixed fallback.
    EXPECT_EQ(hexText(QColor()), QStringLiteral("FF2D55"));
    for (int v : {0, 1, 127, 128, 254, 255}) {
        QColor c = QColor::fromRgb(v, v, v);
        EXPECT_EQ(colorFromHex(hexText(c)), c) << v;
    }
}
