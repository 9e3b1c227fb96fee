/*
 * Checks the rolling change of digits by comparing pixels with the same text drawn at rest. Every
 * moment is passed in as a time counted from rollStart, so the tests look into the middle and the
 * end of a roll without waiting. The still picture comes from TabularDigits and the moving one
 * from RollingDigits, both with the same font, box and pen, which lets unchanged columns and the
 * settled text be compared exactly. The shared frame clock is checked too: it must run during a
 * roll and stop after it.
 */
#include "design/rolling_digits.h"

#include "design/tabular_digits.h"
#include "animation/frame_clock.h"

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

using namespace velta;
using namespace std::chrono_literals;

namespace {

// The canvas is 60 rows high, so ten rows stay free above and below the box.
const QRectF box(0, 10, 120, 40);
const ContinuousClock::time_point rollStart = ContinuousClock::time_point(1000s);

// The column limits are measured with this font and the pictures are drawn with it; a different
// font in either place would make the columns miss the digit.
QFont digitFont()
{
    QFont font;
    font.setPixelSize(30);
    return font;
}

// An opaque black ground under white text makes the grey value of a pixel a measure of how much
// text covers it.
QImage canvas()
{
    QImage image(120, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    return image;
}

QImage still(const QString &text)
{
    QImage image = canvas();
    QPainter p(&image);
    p.setFont(digitFont());
    p.setPen(Qt::white);
    TabularDigits::draw(p, box, Qt::AlignLeft, text);
    return image;
}

QImage rolled(const RollingDigits &digits, ContinuousClock::time_point at)
{
    QImage image = canvas();
    QPainter p(&image);
    p.setFont(digitFont());
    p.setPen(Qt::white);
    digits.draw(p, box, Qt::AlignLeft, at);
    return image;
}

// Mean row of the pixels brighter than half white in the columns [left, right).
double brightRow(const QImage &image, int left, int right)
{
    // Bright pixels on rows 20 and 30 in equal number give 25. With none bright the result is -1,
    // which is no row of the image.
    double sum = 0;
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = left; x < right; ++x)
            if (qGray(image.pixel(x, y)) > 128) {
                sum += y;
                ++n;
            }
    return n ? sum / n : -1;
}

QImage columns(const QImage &image, int left, int right)
{
    return image.copy(left, 0, right - left, image.height());
}

} // namespace

TEST(RollingDigits, OnlyTheChangedDigitsRollTheirWayAndSettleOnTheNewText)
{
    // The last cell gives the columns of the one digit that changes. Digits share one cell width,
    // so the limits found for "0:05" hold for "0:04" as well.
    const QList<TabularDigits::Cell> cells =
        TabularDigits::layout(QStringLiteral("0:05"), [m = QFontMetricsF(digitFont())](QChar c) { return m.horizontalAdvance(c); });
    const int lastFrom = int(cells.last().left), lastTo = int(cells.last().left + cells.last().width);

    const struct {
        RollingDigits::Direction direction;
        QString from, to;
        int sign; // where the old digit goes while it is still the brighter one
    } cases[] = {{RollingDigits::Direction::down, QStringLiteral("0:05"), QStringLiteral("0:04"), +1},
                 {RollingDigits::Direction::up, QStringLiteral("0:04"), QStringLiteral("0:05"), -1}};
    for (const auto &c : cases) {
        QWidget view;
        RollingDigits digits(c.direction, Spring{0.3, 1}, &view);
        // Animation is asked for here too, but there is no earlier text to roll from.
        digits.setText(c.from, true, rollStart);
        EXPECT_FALSE(digits.isRolling(rollStart)) << "the first text just appears";
        digits.setText(c.to, true, rollStart);
        EXPECT_TRUE(digits.isRolling(rollStart + 50ms));
        EXPECT_TRUE(FrameClock::shared().isRunning(&digits)) << "redrawn on the frame clock while it rolls";

        const QImage early = rolled(digits, rollStart + 50ms);
        EXPECT_EQ(columns(early, 0, lastFrom), columns(still(c.to), 0, lastFrom)) << "unchanged digits stay still";
        // Rows grow downwards, so a positive difference means the old digit moved down.
        // Multiplying by the sign lets one check serve both directions: a move of -5 rows with
        // sign -1 gives 5, which passes the limit of 3.
        const double moved = brightRow(early, lastFrom, lastTo) - brightRow(still(c.from), lastFrom, lastTo);
        EXPECT_GT(moved * c.sign, 3) << "the old digit leaves " << (c.sign > 0 ? "downwards" : "upwards");

        EXPECT_FALSE(digits.isRolling(rollStart + 1s));
        EXPECT_EQ(rolled(digits, rollStart + 1s), still(c.to));
        // Drawing at a late time does not end the frames; the clock is ticked by hand at that
        // time, and after that tick the digits must no longer be running on it.
        FrameClock::shared().tick(rollStart + 1s);
        EXPECT_FALSE(FrameClock::shared().isRunning(&digits)) << "the frames stop once it has settled";
    }
}

TEST(RollingDigits, WithoutAnimationTheNewTextIsThereAtOnce)
{
    QWidget view;
    RollingDigits digits(RollingDigits::Direction::up, Spring{0.3, 0.6}, &view);
    digits.setText(QStringLiteral("Cita · 9"), false, rollStart);
    // The text also grows by a character, from "9" to "10", and still has to match the resting
    // picture at the very moment it was set.
    digits.setText(QStringLiteral("Cita · 10"), false, rollStart);
    EXPECT_FALSE(digits.isRolling(rollStart));
    EXPECT_FALSE(FrameClock::shared().isRunning(&digits));
    EXPECT_EQ(rolled(digits, rollStart), still(QStringLiteral("Cita · 10")));
}
