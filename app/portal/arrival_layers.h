#pragma once

#include "portal/arrival_fx.h"

#include <QColor>
#include <QPainterPath>
#include <QPolygonF>
#include <QRectF>
#include <QString>

#include <functional>
#include <vector>

class QImage;
class QPainter;

namespace velta {

// The filters the arrival drawings need, done on a QImage at reduced resolution: the
// softer the filter, the coarser the image, so a full-screen blur stays cheap.
namespace ArrivalLayers {

// Starts `draw` on a thread of Qt's thread pool and returns at once; false, and nothing
// started, when the pool has no thread free. Qt's raster engine splits a large fill into
// pieces for that pool's threads and waits for them, but not when it already runs on one:
// a frame is hundreds of such fills, and waking the threads costs more than the drawing.
// `draw` must paint only into images. One frame is drawn at a time: the sprites the
// drawings keep are not guarded for more.
bool startOnPaintThread(std::function<void()> draw);

// Draws `draw` (in the painter's coordinates, within `area`) blurred by `radius` points.
void blurred(QPainter &painter, const QRectF &area, double radius, const std::function<void(QPainter &)> &draw);
// Like blurred(), drawn at `opacity`, for a drawing that stays the same from frame to frame:
// made once at full resolution and kept until dropSprites() under `key` with the area, the
// radius and the painter's pixel ratio, so `key` must name all else the drawing depends on.
void blurredOnce(QPainter &painter, const QRectF &area, double radius, const QString &key, double opacity,
                 const std::function<void(QPainter &)> &draw);
// The path's shadow: filled with `colour`, blurred by `radius`, moved by `offset`.
void shadow(QPainter &painter, const QPainterPath &path, const QColor &colour, double radius, QPointF offset);
// Circles in one colour, each at its opacity, blurred by `blur`: drawn from discs blurred
// once (see liquid()), so no frame blurs a layer.
struct SoftDisc {
    QPointF centre;
    double radius = 0;
    double opacity = 1;
};
void softDiscs(QPainter &painter, const std::vector<SoftDisc> &discs, const QColor &colour, double blur);
// Blobs drawn as circles, blurred by `blur`, then every pixel at half opacity or more in
// `colour` and the rest clear: nearby blobs merge into one liquid shape.
void liquid(QPainter &painter, const std::vector<ArrivalFX::Blob> &blobs, const QColor &colour, double blur);

// Lets go of the sprites kept across frames by liquid(), softDiscs() and blurredOnce().
void dropSprites();

// The outline of a line through `points` stroked `halfWidth` to each side with round caps,
// as one polygon: the sides offset along each point's normal, joined by half circles.
// Filled, it covers what the stroke would, at a fraction of the stroker's cost.
QPolygonF ribbon(const std::vector<QPointF> &points, double halfWidth);

// A Gaussian-like blur (three box passes) of a premultiplied image, in place.
void blurImage(QImage &image, double sigma);

} // namespace ArrivalLayers

} // namespace velta
