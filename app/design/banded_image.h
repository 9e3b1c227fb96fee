#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>

class QPainter;

namespace velta {

// Draws `image` (the part `source` of it) at `target` through `painter` exactly as
// QPainter::drawImage does, in bands of fewer device rows than Qt's raster engine hands
// to its global thread pool: a blend of more rows, drawn from outside the pool, is split
// across the pool's threads, which costs a wake-up of each for a few microseconds of work.
// A painter turned or sheared draws at once. Only the rows inside the painter's clip are
// drawn, so a small clip over a large target costs only its own bands.
void drawImageInBands(QPainter &painter, const QRectF &target, const QImage &image, const QRectF &source);
void drawImageInBands(QPainter &painter, const QPointF &at, const QImage &image);

} // namespace velta
