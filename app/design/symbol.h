#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QPainter;
class QRectF;

namespace velta {

// Icons by the symbol names the app uses ("drop.fill", "timer", …): one table, each
// name taken from the desktop's icon theme where it has a fitting icon, else drawn for
// Velta. Unknown names give a plain dot rather than nothing.
namespace Symbol {

QIcon icon(const QString &name);
// The symbol `px` high in one colour, for painting on the island.
QPixmap pixmap(const QString &name, int px, const QColor &colour, qreal devicePixelRatio = 1.0);
// Draws the symbol `px` high centred in `box`, scaled about its centre by `scale`.
void draw(QPainter &painter, const QString &name, const QRectF &box, double px, const QColor &colour,
          double scale = 1);
// Whether the table knows the name.
bool isKnown(const QString &name);

} // namespace Symbol

} // namespace velta
