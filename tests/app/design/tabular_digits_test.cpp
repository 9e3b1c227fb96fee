/*
 * Checks that digits are laid out in cells of equal width so that a changing number does not
 * shift. A made-up advance function with round values lets the cells be compared exactly, and a
 * last check compares the total width with the metrics of a real font.
 */
#include "design/tabular_digits.h"

#include <QFontMetricsF>

#include <gtest/gtest.h>

#include <algorithm>

using namespace velta;

namespace {

// Proportional digits: "1" narrow, "8" wide, the rest in between.
double proportional(QChar c)
{
    if (c == QLatin1Char('1'))
        return 4;
    if (c == QLatin1Char('8'))
        return 9;
    if (c == QLatin1Char(':'))
        return 3;
    return 7;
}

// Plain pairs of left edge and width can be compared and printed by the test macros.
QList<std::pair<double, double>> cells(const QString &text)
{
    QList<std::pair<double, double>> out;
    for (const auto &cell : TabularDigits::layout(text, proportional))
        out.append({cell.left, cell.width});
    return out;
}

} // namespace

TEST(TabularDigitsTest, EveryDigitTakesTheWidestDigitsCell)
{
    const QList<std::pair<double, double>> ones = cells(QStringLiteral("11"));
    EXPECT_EQ(ones, cells(QStringLiteral("88")));
    // The cell is 9 wide although the text holds no "8", so the width comes from all the digits
    // and not from those present. In "1:08" below, the colon starts at 9 and takes 3, which puts
    // the next digits at 12 and 21.
    EXPECT_EQ(ones, (QList<std::pair<double, double>>{{0, 9}, {9, 9}}));
    // Anything but a digit keeps its own advance.
    EXPECT_EQ(cells(QStringLiteral("1:08")), (QList<std::pair<double, double>>{{0, 9}, {9, 3}, {12, 9}, {21, 9}}));
    // The last cell stays in place when the digits before it change.
    EXPECT_EQ(cells(QStringLiteral("1:08")).last(), cells(QStringLiteral("8:11")).last());
    EXPECT_TRUE(cells(QString()).isEmpty());

    QFont font;
    font.setPixelSize(22);
    const QFontMetricsF metrics(font);
    double widest = 0;
    for (char c = '0'; c <= '9'; ++c)
        widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(c)));
    EXPECT_DOUBLE_EQ(TabularDigits::width(QStringLiteral("11 %"), font),
                     2 * widest + metrics.horizontalAdvance(QLatin1Char(' ')) +
                         metrics.horizontalAdvance(QLatin1Char('%')));
}
