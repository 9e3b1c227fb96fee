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
// The symbol for a panel of unknown colour (the status item): white in a dark outline,
// so it reads on dark and light panels alike.
QIcon panelIcon(const QString &name);
// The symbol `px` high in one colour, for painting on the island.
QPixmap pixmap(const QString &name, int px, const QColor &colour, qreal devicePixelRatio = 1.0);
// Draws the symbol `px` high centred in `box`, scaled about its centre by `scale`.
void draw(QPainter &painter, const QString &name, const QRectF &box, double px, const QColor &colour,
          double scale = 1);
// Lets go of the pixmaps drawn so far (those still shown stay with whoever shows them);
// the next use draws anew. For when the island closes: its pages drew most of them.
void forgetDrawn();
// Whether the table knows the name.
bool isKnown(const QString &name);

} // namespace Symbol

} // namespace velta
