#pragma once

#include <QFont>
#include <QList>
#include <QRectF>
#include <QString>

#include <functional>

class QPainter;

namespace velta {

// Monospaced digits without a font-feature switch: every digit sits centred in a cell
// as wide as the font's widest digit, so a changing number does not make its
// neighbours shift ("11" and "88" take the same room).
namespace TabularDigits {

struct Cell {
    double left;
    double width;
};

using Advance = std::function<double(QChar)>;

// One cell per character of `text`, from x 0; digits get the widest digit's advance,
// anything else its own.
QList<Cell> layout(const QString &text, const Advance &advance);
double width(const QString &text, const QFont &font);
// Draws `text` in the painter's font and pen, aligned in `box` by `alignment`
// (horizontally left, centre or right; vertically centred).
void draw(QPainter &painter, const QRectF &box, Qt::Alignment alignment, const QString &text);

} // namespace TabularDigits

} // namespace velta
