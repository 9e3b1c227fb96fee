/*
 * Gives each character a cell of its own and paints it centred there. layout() does the arithmetic
 * from an advance function alone, without a font. width() and draw() both feed it the font's
 * metrics, so a measured width matches what is drawn.
 */
#include "design/tabular_digits.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace velta::TabularDigits {

namespace {

Advance advanceOf(const QFont &font)
{
    return [metrics = QFontMetricsF(font)](QChar c) { return metrics.horizontalAdvance(c); };
}

} // namespace

QList<Cell> layout(const QString &text, const Advance &advance)
{
    double digit = 0;
    for (char c = '0'; c <= '9'; ++c)
        digit = std::max(digit, advance(QLatin1Char(c)));
    QList<Cell> cells;
    cells.reserve(text.size());
    double x = 0;
    for (QChar c : text) {
        // With digits at most 6 wide and a colon 3 wide, "1:23" gets cells at 0, 6, 9 and 15 and
        // is 21 wide.
        const double w = c.isDigit() ? digit : advance(c);
        cells.append({x, w});
        x += w;
    }
    return cells;
}

double width(const QString &text, const QFont &font)
{
    const QList<Cell> cells = layout(text, advanceOf(font));
    return cells.isEmpty() ? 0 : cells.last().left + cells.last().width;
}

void draw(QPainter &painter, const QRectF &box, Qt::Alignment alignment, const QString &text)
{
    const QList<Cell> cells = layout(text, advanceOf(painter.font()));
    if (cells.isEmpty())
        return;
    const double total = cells.last().left + cells.last().width;
    // Left is also the fallback when the alignment names no horizontal side.
    double left = box.left();
    if (alignment & Qt::AlignRight)
        left = box.right() - total;
    else if (alignment & Qt::AlignHCenter)
        left = box.center().x() - total / 2;
    for (qsizetype i = 0; i < cells.size(); ++i)
        painter.drawText(QRectF(left + cells[i].left, box.top(), cells[i].width, box.height()), Qt::AlignCenter,
                         QString(text[i]));
}

} // namespace velta::TabularDigits
