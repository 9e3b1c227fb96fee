#pragma once

#include <QRect>

class QPainter;
class QWidget;

namespace velta {

// A widget that can paint what it shows under one of its descendants. A small descendant
// that redraws many times a second (the lyric lines) paints that itself and is opaque,
// so Qt repaints it alone instead of every see-through widget under it each frame.
class Underlay {
public:
    virtual ~Underlay() = default;

    // Paints into `painter`, which paints `child`, what this widget and its window show
    // under `area` (in `child`'s coordinates). The widgets between them must draw nothing
    // there of their own.
    virtual void paintUnder(QPainter &painter, const QWidget &child, const QRect &area) = 0;

    // The nearest ancestor of `widget` that is an underlay, or none while a graphics
    // effect on the widget or between them would blur, move or fade what it paints, or
    // while a widget below it on the way draws into `area` (in `widget`'s coordinates;
    // a neighbour's drop shadow, say).
    static Underlay *of(const QWidget &widget, const QRect &area);
    // Whether `painter` paints into `widget`'s window, not into a grab or an effect's
    // picture of it.
    static bool paintsWindow(const QPainter &painter, const QWidget &widget);
};

} // namespace velta
