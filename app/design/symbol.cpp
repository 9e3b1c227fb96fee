/*
 * Turns a symbol name into a coloured picture. draw(), icon() and panelIcon() go through pixmap(),
 * which looks in the pixmap cache, then finds the name in table() and takes either the desktop
 * theme's icon or the shape its drawer builds, tinted with the wanted colour. Drawers work on a
 * unit square with y pointing down, and shapeOf() keeps what they build. Theme icons arrive later
 * from a pool worker, so early pictures use our shapes and stay out of the cache. The cache key
 * does not name the theme, so forgetDrawn() has to drop old pictures after a theme change.
 */
#include "design/symbol.h"

#include "design/file_icons.h"
#include "design/paint_ratio.h"
#include "platform/io_pool.h"

#include <QHash>
#include <QIcon>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QPolygonF>
#include <QSet>
#include <QTransform>

#include <algorithm>
#include <array>
#include <optional>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velta::Symbol {

namespace {

// Shapes on a unit square, each filled with its own path's fill rule (a stroke's is
// non-zero, a boolean operation's result even-odd).
using Drawer = std::function<QPainterPath()>;

// Boolean operations turn curves into lines with a fixed tolerance of half a unit, which
// on a unit square makes a circle an octagon. Shapes that take part in them are turned
// into lines here first, finely enough for the largest size we draw.
QPainterPath fine(const QPainterPath &path)
{
    // Curves are split into lines as if the shape were 1024 units wide, then scaled back. Half a
    // unit of error there is about 0.0005 on the unit square, far below a pixel at icon sizes.
    constexpr double detail = 1024;
    QPainterPath out;
    out.setFillRule(path.fillRule());
    const QTransform back = QTransform::fromScale(1 / detail, 1 / detail);
    for (const QPolygonF &polygon : path.toSubpathPolygons(QTransform::fromScale(detail, detail)))
        out.addPolygon(back.map(polygon));
    return out;
}

// The radius is in unit-square lengths, not per cent, and Qt limits it to half the side. A radius
// of half the height therefore gives fully round ends, and 0 gives a plain rectangle.
QPainterPath roundRect(double x, double y, double w, double h, double r)
{
    QPainterPath p;
    p.addRoundedRect(QRectF(x, y, w, h), r, r);
    return fine(p);
}

QPainterPath ellipse(double cx, double cy, double rx, double ry)
{
    QPainterPath p;
    p.addEllipse(QPointF(cx, cy), rx, ry);
    return fine(p);
}

QPainterPath ring(double cx, double cy, double r, double width)
{
    return ellipse(cx, cy, r, r).subtracted(ellipse(cx, cy, r - width, r - width));
}

// Round caps reach half the width past each end of the line. A line starting at 0.22 with width
// 0.13 is thus inked from about 0.155, which matters for shapes close to the edge of the square.
QPainterPath stroked(const QPainterPath &path, double width)
{
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return fine(stroker.createStroke(path));
}

QPainterPath drop()
{
    QPainterPath path;
    path.moveTo(0.5, 0.08);
    path.cubicTo(0.62, 0.3, 0.82, 0.45, 0.82, 0.62);
    path.cubicTo(0.82, 0.8, 0.68, 0.92, 0.5, 0.92);
    path.cubicTo(0.32, 0.92, 0.18, 0.8, 0.18, 0.62);
    path.cubicTo(0.18, 0.45, 0.38, 0.3, 0.5, 0.08);
    return fine(path);
}

// Two buds with stems; `stem` is how far the stems hang.
QPainterPath buds(double stem)
{
    QPainterPath p;
    for (double cx : {0.3, 0.7}) {
        p = p.united(ellipse(cx, 0.3, 0.15, 0.16));
        // Puts each stem on the inner side of its bud, mirrored about the middle: 0.34 to 0.42 on
        // the left, 0.58 to 0.66 on the right. The 0.12 on the right is the 0.04 inset plus the
        // stem's own width of 0.08.
        const double sx = cx < 0.5 ? cx + 0.04 : cx - 0.12;
        p = p.united(roundRect(sx, 0.3, 0.08, stem, 0.04));
    }
    return p;
}

QPainterPath headphones()
{
    QPainterPath band;
    band.moveTo(0.14, 0.6);
    band.cubicTo(0.14, 0.05, 0.86, 0.05, 0.86, 0.6);
    QPainterPathStroker stroker;
    stroker.setWidth(0.09);
    stroker.setCapStyle(Qt::RoundCap);
    QPainterPath p = fine(stroker.createStroke(band));
    p = p.united(roundRect(0.07, 0.5, 0.22, 0.38, 0.08));
    return p.united(roundRect(0.71, 0.5, 0.22, 0.38, 0.08));
}

QPainterPath chargingCase()
{
    QPainterPath p = roundRect(0.12, 0.22, 0.76, 0.6, 0.16);
    // The slit is as wide as the case itself, so it parts the lid from the body completely; the
    // small round hole sits in the body below it.
    return p.subtracted(roundRect(0.12, 0.42, 0.76, 0.05, 0.0)).subtracted(ellipse(0.5, 0.62, 0.05, 0.05));
}

// Has straight edges only, so it can join boolean operations without going through fine().
QPainterPath bolt()
{
    QPainterPath p;
    p.moveTo(0.58, 0.04);
    p.lineTo(0.2, 0.56);
    p.lineTo(0.47, 0.56);
    p.lineTo(0.4, 0.96);
    p.lineTo(0.8, 0.42);
    p.lineTo(0.53, 0.42);
    p.closeSubpath();
    return p;
}

QPainterPath battery25()
{
    QPainterPath p = roundRect(0.04, 0.28, 0.82, 0.44, 0.1).subtracted(roundRect(0.1, 0.34, 0.7, 0.32, 0.06));
    p = p.united(roundRect(0.88, 0.42, 0.07, 0.16, 0.03));
    // The charge bar is 0.18 wide in an inside of 0.7, about a quarter. It keeps 0.04 of space to
    // the frame on its left, top and bottom.
    return p.united(roundRect(0.14, 0.38, 0.18, 0.24, 0.03));
}

QPainterPath musicNote()
{
    QPainterPath p = ellipse(0.34, 0.76, 0.16, 0.12);
    p = p.united(roundRect(0.43, 0.12, 0.08, 0.66, 0.02));
    QPainterPath flag;
    // The flag starts at x 0.47, inside the stem that spans 0.43 to 0.51, so the union leaves no
    // seam between them.
    flag.moveTo(0.47, 0.12);
    flag.cubicTo(0.62, 0.2, 0.78, 0.24, 0.76, 0.44);
    flag.cubicTo(0.7, 0.34, 0.6, 0.32, 0.47, 0.3);
    flag.closeSubpath();
    return p.united(fine(flag));
}

QPainterPath timer()
{
    QPainterPath p = ring(0.5, 0.56, 0.38, 0.08);
    p = p.united(roundRect(0.4, 0.04, 0.2, 0.08, 0.03));
    p = p.united(roundRect(0.46, 0.1, 0.08, 0.1, 0.0));
    QPainterPath hand;
    hand.moveTo(0.47, 0.56);
    hand.lineTo(0.5, 0.3);
    hand.lineTo(0.53, 0.56);
    hand.closeSubpath();
    // The hub is drawn over the foot of the hand: its radius of 0.06 hides the hand's base, which
    // runs only from 0.47 to 0.53.
    return p.united(hand).united(ellipse(0.5, 0.56, 0.06, 0.06));
}

QPainterPath checkmarkCircle()
{
    QPainterPath check;
    check.moveTo(0.28, 0.52);
    check.lineTo(0.44, 0.68);
    check.lineTo(0.74, 0.36);
    // The check is cut out of the disc, not painted on it, so the background shows through and one
    // colour is enough for the whole symbol.
    return ellipse(0.5, 0.5, 0.44, 0.44).subtracted(stroked(check, 0.1));
}

QPainterPath lockFill()
{
    QPainterPath shackle;
    shackle.moveTo(0.32, 0.46);
    shackle.lineTo(0.32, 0.32);
    shackle.cubicTo(0.32, 0.1, 0.68, 0.1, 0.68, 0.32);
    shackle.lineTo(0.68, 0.46);
    // The shackle's legs run down to 0.46 while the body begins at 0.44; that overlap is what
    // makes them one piece.
    return roundRect(0.2, 0.44, 0.6, 0.48, 0.08).united(stroked(shackle, 0.09));
}

// The corners of a viewfinder around a simple face.
QPainterPath faceId()
{
    QPainterPath corners;
    // Each entry is a corner and the signs that point from it into the square. The corner at (0.9,
    // 0.1) with -1 and 1 gives a line from (0.9, 0.3) through the corner to (0.7, 0.1).
    for (auto [x, y, dx, dy] : {std::array{0.1, 0.1, 1.0, 1.0}, std::array{0.9, 0.1, -1.0, 1.0},
                                std::array{0.1, 0.9, 1.0, -1.0}, std::array{0.9, 0.9, -1.0, -1.0}}) {
        corners.moveTo(x, y + dy * 0.2);
        corners.lineTo(x, y);
        corners.lineTo(x + dx * 0.2, y);
    }
    QPainterPath face;
    face.moveTo(0.36, 0.36);
    face.lineTo(0.36, 0.42);
    face.moveTo(0.64, 0.36);
    face.lineTo(0.64, 0.42);
    face.moveTo(0.5, 0.38);
    face.lineTo(0.5, 0.54);
    face.lineTo(0.46, 0.54);
    face.moveTo(0.36, 0.66);
    face.cubicTo(0.44, 0.74, 0.56, 0.74, 0.64, 0.66);
    return stroked(corners, 0.08).united(stroked(face, 0.07));
}

// Concentric arcs of a fingertip.
QPainterPath fingerprint()
{
    QPainterPath arcs;
    for (double r : {0.1, 0.2, 0.3, 0.4}) {
        // Qt counts angles anticlockwise from the right, so a sweep of -220 from 200 degrees runs
        // clockwise over the top and ends at -20, leaving the ring open below. arcMoveTo() goes
        // first, or arcTo() would join the arcs with a line.
        arcs.arcMoveTo(QRectF(0.5 - r, 0.55 - r, 2 * r, 2 * r), 200);
        arcs.arcTo(QRectF(0.5 - r, 0.55 - r, 2 * r, 2 * r), 200, -220);
    }
    arcs.moveTo(0.5, 0.55);
    arcs.lineTo(0.5, 0.8);
    return stroked(arcs, 0.06);
}

QPainterPath waveform()
{
    QPainterPath p;
    const double heights[] = {0.2, 0.5, 0.8, 0.45, 0.65, 0.3, 0.15};
    // The count must match `heights`. Bars start 0.125 apart and are centred on 0.5; the last one
    // runs from 0.83 to 0.9, and each height must be at least the width of 0.07 to keep its ends
    // round.
    for (int i = 0; i < 7; ++i) {
        const double h = heights[i];
        p = p.united(roundRect(0.08 + i * 0.125, 0.5 - h / 2, 0.07, h, 0.035));
    }
    return p;
}

QPainterPath calendar()
{
    // The opening begins at 0.36, lower than the frame's thickness needs, which leaves a solid
    // band on top as the page's header. The day squares are added after the cut, or it would
    // remove them.
    QPainterPath p = roundRect(0.1, 0.14, 0.8, 0.76, 0.12).subtracted(roundRect(0.17, 0.36, 0.66, 0.47, 0.05));
    for (double x : {0.3, 0.5, 0.7})
        for (double y : {0.5, 0.68})
            p = p.united(roundRect(x - 0.05, y - 0.05, 0.1, 0.1, 0.02));
    return p;
}

QPainterPath xmark()
{
    QPainterPath cross;
    cross.moveTo(0.22, 0.22);
    cross.lineTo(0.78, 0.78);
    cross.moveTo(0.78, 0.22);
    cross.lineTo(0.22, 0.78);
    return stroked(cross, 0.13);
}

QPainterPath cupAndSaucer()
{
    QPainterPath cup;
    cup.moveTo(0.14, 0.3);
    cup.lineTo(0.7, 0.3);
    cup.cubicTo(0.7, 0.6, 0.6, 0.74, 0.42, 0.74);
    cup.cubicTo(0.24, 0.74, 0.14, 0.6, 0.14, 0.3);
    cup.closeSubpath();
    // The ring's left side reaches x 0.63, into the cup, whose rim ends at 0.7, so only the part
    // outside shows as a handle.
    QPainterPath handle = ring(0.74, 0.44, 0.11, 0.05);
    return fine(cup).united(handle).united(roundRect(0.08, 0.8, 0.76, 0.07, 0.035));
}

QPainterPath quoteOpening()
{
    QPainterPath p;
    for (double x : {0.3, 0.68}) {
        p = p.united(ellipse(x, 0.6, 0.15, 0.15));
        QPainterPath tail;
        // The tail leaves from the leftmost point of the dot, whose radius is also 0.15, so the
        // outline passes smoothly from one to the other. Changing the radius means changing this
        // offset too.
        tail.moveTo(x - 0.15, 0.6);
        tail.cubicTo(x - 0.15, 0.38, x - 0.02, 0.26, x + 0.12, 0.22);
        tail.lineTo(x + 0.12, 0.32);
        tail.cubicTo(x + 0.02, 0.36, x - 0.04, 0.46, x - 0.02, 0.6);
        tail.closeSubpath();
        p = p.united(fine(tail));
    }
    return p;
}

QPainterPath trayFull()
{
    // A tray with two sheets resting in it.
    QPainterPath p = roundRect(0.08, 0.5, 0.84, 0.38, 0.08).subtracted(roundRect(0.3, 0.5, 0.4, 0.12, 0.04));
    p = p.united(roundRect(0.2, 0.14, 0.6, 0.08, 0.03));
    return p.united(roundRect(0.16, 0.3, 0.68, 0.08, 0.03));
}

QPainterPath clipboardList()
{
    QPainterPath p = roundRect(0.16, 0.12, 0.68, 0.82, 0.1);
    p = p.subtracted(roundRect(0.22, 0.2, 0.56, 0.68, 0.05));
    // The clip overlaps the opening that was cut before, so it has to be added afterwards to stay
    // solid.
    p = p.united(roundRect(0.34, 0.06, 0.32, 0.14, 0.05));
    for (double y : {0.38, 0.54, 0.7}) {
        p = p.united(ellipse(0.32, y, 0.035, 0.035));
        p = p.united(roundRect(0.4, y - 0.03, 0.32, 0.06, 0.03));
    }
    return p;
}

QPainterPath sliders()
{
    // Three vertical tracks with a knob at different heights.
    QPainterPath p;
    const double knobs[] = {0.62, 0.32, 0.54};
    for (int i = 0; i < 3; ++i) {
        // Tracks stand at 0.2, 0.5 and 0.8. A knob is 0.24 wide against a track of 0.07, so it
        // shows as a bump on both sides of it.
        const double x = 0.2 + i * 0.3;
        p = p.united(roundRect(x - 0.035, 0.08, 0.07, 0.84, 0.035));
        p = p.united(roundRect(x - 0.12, knobs[i] - 0.06, 0.24, 0.12, 0.05));
    }
    return p;
}

QPainterPath phoneWaves()
{
    QPainterPath p = roundRect(0.36, 0.12, 0.28, 0.76, 0.06).subtracted(roundRect(0.4, 0.2, 0.2, 0.58, 0.02));
    QPainterPathStroker stroker;
    stroker.setWidth(0.06);
    stroker.setCapStyle(Qt::RoundCap);
    for (double r : {0.16, 0.28}) {
        QPainterPath left;
        // The left waves are centred on x 0.34 and the right ones on 0.66, near the phone's edges.
        // From 135 degrees a sweep of 90 covers the left-facing quarter; from -45 it covers the
        // right-facing one. The outer radius of 0.28 plus half the stroke ends at 0.03, still
        // inside the square.
        left.arcMoveTo(QRectF(0.5 - r - 0.16, 0.5 - r, 2 * r, 2 * r), 135);
        left.arcTo(QRectF(0.5 - r - 0.16, 0.5 - r, 2 * r, 2 * r), 135, 90);
        QPainterPath right;
        right.arcMoveTo(QRectF(0.5 - r + 0.16, 0.5 - r, 2 * r, 2 * r), -45);
        right.arcTo(QRectF(0.5 - r + 0.16, 0.5 - r, 2 * r, 2 * r), -45, 90);
        p = p.united(fine(stroker.createStroke(left))).united(fine(stroker.createStroke(right)));
    }
    return p;
}

QPainterPath arrowDownCircle()
{
    QPainterPath arrow;
    arrow.moveTo(0.5, 0.24);
    arrow.lineTo(0.5, 0.72);
    arrow.moveTo(0.32, 0.54);
    arrow.lineTo(0.5, 0.72);
    arrow.lineTo(0.68, 0.54);
    QPainterPathStroker stroker;
    stroker.setWidth(0.1);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return ellipse(0.5, 0.5, 0.44, 0.44).subtracted(fine(stroker.createStroke(arrow)));
}

// Takes the corners in order round the shape and closes it. The edges are straight, so the result
// goes into boolean operations as it is.
QPainterPath polygon(std::initializer_list<QPointF> points)
{
    QPainterPath p;
    p.addPolygon(QPolygonF(QList<QPointF>(points)));
    p.closeSubpath();
    return p;
}

QPainterPath play()
{
    return polygon({{0.24, 0.1}, {0.24, 0.9}, {0.9, 0.5}});
}

QPainterPath pause()
{
    return roundRect(0.2, 0.12, 0.2, 0.76, 0.05).united(roundRect(0.6, 0.12, 0.2, 0.76, 0.05));
}

// Two triangles pointing right; mirrored for backwards.
QPainterPath skip(bool forward)
{
    QPainterPath p = polygon({{0.04, 0.2}, {0.04, 0.8}, {0.5, 0.5}}).united(polygon({{0.5, 0.2}, {0.5, 0.8}, {0.96, 0.5}}));
    // The matrix maps x to 1 - x and leaves y alone, so a tip at 0.96 moves to 0.04 and the symbol
    // stays centred in the square.
    return forward ? p : QTransform(-1, 0, 0, 1, 1, 0).map(p);
}

// Arrows from the middle out to the top-left and bottom-right corners.
QPainterPath expandArrows()
{
    QPainterPath lines;
    lines.moveTo(0.42, 0.42);
    lines.lineTo(0.16, 0.16);
    lines.moveTo(0.16, 0.44);
    lines.lineTo(0.16, 0.16);
    lines.lineTo(0.44, 0.16);
    lines.moveTo(0.58, 0.58);
    lines.lineTo(0.84, 0.84);
    lines.moveTo(0.84, 0.56);
    lines.lineTo(0.84, 0.84);
    lines.lineTo(0.56, 0.84);
    QPainterPathStroker stroker;
    stroker.setWidth(0.1);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    // This outline takes part in no boolean operation, so its curves are returned as they are,
    // without fine().
    return stroker.createStroke(lines);
}

QPainterPath quoteBubble()
{
    QPainterPath p = roundRect(0.04, 0.1, 0.92, 0.64, 0.2).united(polygon({{0.2, 0.66}, {0.16, 0.94}, {0.44, 0.72}}));
    for (double x : {0.36, 0.62}) {
        p = p.subtracted(ellipse(x, 0.38, 0.08, 0.08));
        // Cuts a tail into the bubble below each round hole. It overlaps the hole, so the two cuts
        // read as one quotation mark.
        p = p.subtracted(polygon({{x + 0.02, 0.4}, {x + 0.08, 0.38}, {x - 0.02, 0.58}}));
    }
    return p;
}

QPainterPath trash()
{
    QPainterPath p = roundRect(0.22, 0.28, 0.56, 0.64, 0.08).subtracted(roundRect(0.29, 0.34, 0.42, 0.52, 0.04));
    for (double x : {0.4, 0.6})
        p = p.united(roundRect(x - 0.025, 0.42, 0.05, 0.36, 0.025));
    p = p.united(roundRect(0.12, 0.18, 0.76, 0.07, 0.035));
    // The handle's opening is cut before the handle joins the rest. Cut afterwards, its lower edge
    // at 0.2 would also bite into the lid, which starts at 0.18.
    return p.united(roundRect(0.38, 0.08, 0.24, 0.12, 0.04).subtracted(roundRect(0.43, 0.13, 0.14, 0.07, 0.0)));
}

QPainterPath textAlignLeft()
{
    QPainterPath p;
    const double widths[] = {0.76, 0.56, 0.76, 0.46};
    for (int i = 0; i < 4; ++i)
        p = p.united(roundRect(0.12, 0.18 + i * 0.19, widths[i], 0.08, 0.04));
    return p;
}

QPainterPath trayOutline()
{
    QPainterPath outline;
    outline.moveTo(0.1, 0.55);
    outline.lineTo(0.22, 0.2);
    outline.lineTo(0.78, 0.2);
    outline.lineTo(0.9, 0.55);
    outline.lineTo(0.9, 0.84);
    outline.lineTo(0.1, 0.84);
    outline.closeSubpath();
    // A second, open line across the front, with a dip in the middle. It starts and ends on the
    // corners of the outline, so the strokes meet there.
    outline.moveTo(0.1, 0.55);
    outline.lineTo(0.34, 0.55);
    outline.lineTo(0.4, 0.65);
    outline.lineTo(0.6, 0.65);
    outline.lineTo(0.66, 0.55);
    outline.lineTo(0.9, 0.55);
    return stroked(outline, 0.07);
}

QPainterPath trayArrowDown()
{
    QPainterPath p = roundRect(0.08, 0.5, 0.84, 0.4, 0.08).subtracted(roundRect(0.3, 0.5, 0.4, 0.12, 0.04));
    QPainterPath arrow;
    arrow.moveTo(0.5, 0.06);
    arrow.lineTo(0.5, 0.4);
    arrow.moveTo(0.36, 0.28);
    arrow.lineTo(0.5, 0.42);
    arrow.lineTo(0.64, 0.28);
    // The arrow's tip at 0.42 plus half the stroke ends at 0.465, just above the tray at 0.5,
    // which keeps a gap between the two.
    return p.united(stroked(arrow, 0.09));
}

QPainterPath folder()
{
    QPainterPath p = roundRect(0.08, 0.24, 0.36, 0.2, 0.06);
    p = p.united(roundRect(0.08, 0.32, 0.84, 0.54, 0.08));
    // The inside is cut last because the tab reaches down to 0.44, past the top of the opening at
    // 0.42; cut earlier, a strip of the tab would show inside it.
    return p.subtracted(roundRect(0.15, 0.42, 0.7, 0.37, 0.04));
}

// A page with its corner folded: a file of no kind in particular.
QPainterPath doc()
{
    QPainterPath outline;
    outline.moveTo(0.2, 0.06);
    outline.lineTo(0.58, 0.06);
    outline.lineTo(0.8, 0.28);
    outline.lineTo(0.8, 0.94);
    outline.lineTo(0.2, 0.94);
    outline.closeSubpath();
    QPainterPath inner;
    inner.moveTo(0.27, 0.13);
    inner.lineTo(0.52, 0.13);
    // The inner edge steps in here instead of following the slanted corner, so the area between
    // the two stays filled and reads as the fold.
    inner.lineTo(0.52, 0.34);
    inner.lineTo(0.73, 0.34);
    inner.lineTo(0.73, 0.87);
    inner.lineTo(0.27, 0.87);
    inner.closeSubpath();
    return outline.subtracted(inner);
}

QPainterPath radiowavesUpForward()
{
    QPainterPath p = ellipse(0.3, 0.7, 0.08, 0.08);
    for (double r : {0.26, 0.46}) {
        QPainterPath arc;
        // Both arcs are centred on the dot and run from the right (0 degrees) up to the top (90),
        // so the waves leave towards the upper right.
        arc.arcMoveTo(QRectF(0.3 - r, 0.7 - r, 2 * r, 2 * r), 0);
        arc.arcTo(QRectF(0.3 - r, 0.7 - r, 2 * r, 2 * r), 0, 90);
        p = p.united(stroked(arc, 0.08));
    }
    return p;
}

// The settings window's section and row symbols.
QPainterPath paintPalette()
{
    QPainterPath board = ellipse(0.5, 0.5, 0.42, 0.38);
    for (QPointF c : {QPointF(0.32, 0.36), QPointF(0.5, 0.28), QPointF(0.68, 0.36), QPointF(0.7, 0.56)})
        board = board.subtracted(ellipse(c.x(), c.y(), 0.06, 0.06));
    return board.subtracted(ellipse(0.38, 0.64, 0.09, 0.08));
}

QPainterPath capsule()
{
    return roundRect(0.08, 0.3, 0.84, 0.4, 0.2);
}

// Builds a star with four points: corners come every 45 degrees clockwise from the top, in turn at
// `r` and at 0.35 of it. With a radius of 0.18 the inner corners lie 0.063 from the centre.
QPainterPath star(double cx, double cy, double r)
{
    QPolygonF points;
    for (int i = 0; i < 8; ++i) {
        double a = i * 3.14159265358979 / 4;
        double d = i % 2 ? r * 0.35 : r;
        points << QPointF(cx + d * std::sin(a), cy - d * std::cos(a));
    }
    QPainterPath p;
    p.addPolygon(points);
    p.closeSubpath();
    return p;
}

QPainterPath wandAndStars()
{
    QPainterPath wand;
    wand.moveTo(0.15, 0.85);
    wand.lineTo(0.6, 0.4);
    return stroked(wand, 0.1).united(star(0.72, 0.26, 0.18)).united(star(0.3, 0.24, 0.1)).united(star(0.8, 0.66, 0.1));
}

QPainterPath photo()
{
    QPainterPath frame = roundRect(0.08, 0.18, 0.84, 0.64, 0.08);
    QPainterPath hills;
    hills.moveTo(0.14, 0.74);
    hills.lineTo(0.38, 0.46);
    hills.lineTo(0.56, 0.64);
    hills.lineTo(0.68, 0.54);
    hills.lineTo(0.86, 0.74);
    hills.closeSubpath();
    // Hills and sun are holes in a filled frame. The hills end at 0.74, above the frame's edge at
    // 0.82, so a rim remains below them.
    return frame.subtracted(hills).subtracted(ellipse(0.7, 0.34, 0.06, 0.06));
}

QPainterPath moonStars()
{
    // The crescent is a disc minus a smaller one shifted to the upper right, where the stars then
    // have room.
    QPainterPath moon = ellipse(0.42, 0.56, 0.32, 0.32).subtracted(ellipse(0.6, 0.44, 0.28, 0.28));
    return moon.united(star(0.72, 0.22, 0.12)).united(star(0.86, 0.46, 0.08));
}

QPainterPath laptop()
{
    QPainterPath screen = roundRect(0.18, 0.2, 0.64, 0.46, 0.05).subtracted(roundRect(0.24, 0.26, 0.52, 0.34, 0.02));
    return screen.united(roundRect(0.06, 0.7, 0.88, 0.08, 0.04));
}

QPainterPath grid2x2()
{
    QPainterPath p;
    for (double x : {0.12, 0.54})
        for (double y : {0.12, 0.54})
            p = p.united(roundRect(x, y, 0.34, 0.34, 0.08));
    return p;
}

QPainterPath gearshape()
{
    QPainterPath teeth;
    for (int i = 0; i < 8; ++i) {
        QTransform t;
        t.translate(0.5, 0.5);
        t.rotate(i * 45);
        // Each tooth is made around the origin, pointing up, then turned and moved to the middle.
        // It reaches from 0.26 to 0.46 from the centre, so it sinks into the disc of radius 0.34
        // and stands out by 0.12.
        teeth = teeth.united(t.map(roundRect(-0.07, -0.46, 0.14, 0.2, 0.03)));
    }
    return ellipse(0.5, 0.5, 0.34, 0.34).united(teeth).subtracted(ellipse(0.5, 0.5, 0.13, 0.13));
}

QPainterPath dropHalfFull()
{
    QTransform inner;
    // The last call applies to a point first: it is moved so that (0.5, 0.58) lies at the origin,
    // shrunk, and moved back. The drop thus shrinks around that point, not towards the square's
    // corner.
    inner.translate(0.5, 0.58);
    inner.scale(0.7, 0.72);
    inner.translate(-0.5, -0.58);
    QPainterPath lower;
    lower.addRect(QRectF(0, 0.58, 1, 0.42));
    // The smaller drop hollows out the shape, then everything below 0.58 is filled again, leaving
    // an outline above and a full half below. The order matters, as the cut would empty the lower
    // half too.
    return drop().subtracted(inner.map(drop())).united(drop().intersected(lower));
}

QPainterPath arrowDownToLine()
{
    QPainterPath arrow;
    arrow.moveTo(0.5, 0.1);
    arrow.lineTo(0.5, 0.66);
    arrow.moveTo(0.28, 0.45);
    arrow.lineTo(0.5, 0.67);
    arrow.lineTo(0.72, 0.45);
    // The arrow's tip and half its stroke end near 0.715, clear of the bar at 0.8.
    return stroked(arrow, 0.09).united(roundRect(0.16, 0.8, 0.68, 0.09, 0.045));
}

QPainterPath docOnClipboard()
{
    // The clipboard's outline, its clip, and a page with lines lying on it.
    QPainterPath p = roundRect(0.14, 0.12, 0.6, 0.78, 0.09).subtracted(roundRect(0.21, 0.2, 0.46, 0.62, 0.05));
    p = p.united(roundRect(0.3, 0.06, 0.28, 0.13, 0.05));
    // Clears the page's place plus 0.04 on each side before the page is added. Without that gap
    // the board's lines would run into the page's, since the symbol has a single colour.
    p = p.subtracted(roundRect(0.38, 0.36, 0.54, 0.6, 0.07));
    p = p.united(roundRect(0.42, 0.4, 0.46, 0.52, 0.05).subtracted(roundRect(0.48, 0.46, 0.34, 0.4, 0.03)));
    for (double y : {0.54, 0.64, 0.74})
        p = p.united(roundRect(0.53, y - 0.025, 0.24, 0.05, 0.025));
    return p;
}

// Two arcs chasing each other round a circle, each ending in an arrowhead.
QPainterPath circlingArrows()
{
    const QPointF centre(0.5, 0.5);
    const double r = 0.32;
    const QRectF circle(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
    QPainterPath arcs;
    for (double start : {20.0, 200.0}) {
        arcs.arcMoveTo(circle, start);
        // The arcs end at 145 and 325 degrees, the angles the arrowheads below are placed at.
        // Change the sweep and those have to change with it.
        arcs.arcTo(circle, start, 125);
    }
    QPainterPath p = stroked(arcs, 0.08);
    for (double end : {145.0, 325.0}) {
        const double a = end * 3.14159265358979 / 180;
        const QPointF at(centre.x() + r * std::cos(a), centre.y() - r * std::sin(a));
        const QPointF along(-std::sin(a), -std::cos(a)); // the way the arc runs, on screen
        const QPointF out(std::cos(a), -std::sin(a));
        // The head's base is 0.24 wide across the arc and its tip lies 0.16 further along. At a
        // radius of 0.32 that is roughly 29 degrees, so it stops short of the next arc, which
        // begins 55 degrees on.
        p = p.united(polygon({at + along * 0.16, at + out * 0.12, at - out * 0.12}));
    }
    return p;
}

QPainterPath dot()
{
    return ellipse(0.5, 0.5, 0.3, 0.3);
}

struct Entry {
    const char *themeName; // empty: always drawn
    // Called without arguments, possibly on the background thread, so it may depend on nothing but
    // itself.
    Drawer draw;
};

// The names callers may use, each with its theme icon, if any, and its drawer. Filled on first use
// and not changed afterwards. A new symbol needs only an entry here: buildAheadOnce(), themeIcon()
// and isKnown() all read this table.
const QHash<QString, Entry> &table()
{
    static const QHash<QString, Entry> t{
        {QStringLiteral("drop.fill"), {"", drop}},
        {QStringLiteral("airpods"), {"", [] { return buds(0.42); }}},
        {QStringLiteral("airpods.pro"), {"", [] { return buds(0.28); }}},
        {QStringLiteral("airpods.max"), {"audio-headphones-symbolic", headphones}},
        {QStringLiteral("airpods.chargingcase"), {"", chargingCase}},
        {QStringLiteral("bolt.fill"), {"", bolt}},
        {QStringLiteral("battery.25percent"), {"battery-low-symbolic", battery25}},
        {QStringLiteral("music.note"), {"audio-x-generic-symbolic", musicNote}},
        {QStringLiteral("timer"), {"", timer}},
        {QStringLiteral("checkmark.circle.fill"), {"", checkmarkCircle}},
        {QStringLiteral("lock.fill"), {"", lockFill}},
        {QStringLiteral("faceid"), {"", faceId}},
        {QStringLiteral("touchid"), {"", fingerprint}},
        {QStringLiteral("waveform"), {"", waveform}},
        {QStringLiteral("calendar"), {"x-office-calendar-symbolic", calendar}},
        {QStringLiteral("xmark"), {"", xmark}},
        {QStringLiteral("cup.and.saucer.fill"), {"", cupAndSaucer}},
        {QStringLiteral("quote.opening"), {"", quoteOpening}},
        {QStringLiteral("tray.full.fill"), {"", trayFull}},
        {QStringLiteral("list.clipboard.fill"), {"", clipboardList}},
        {QStringLiteral("slider.vertical.3"), {"", sliders}},
        {QStringLiteral("iphone.radiowaves.left.and.right"), {"", phoneWaves}},
        {QStringLiteral("arrow.down.circle.fill"), {"", arrowDownCircle}},
        {QStringLiteral("play.fill"), {"", play}},
        {QStringLiteral("pause.fill"), {"", pause}},
        {QStringLiteral("forward.fill"), {"", [] { return skip(true); }}},
        {QStringLiteral("backward.fill"), {"", [] { return skip(false); }}},
        {QStringLiteral("arrow.up.left.and.arrow.down.right"), {"", expandArrows}},
        {QStringLiteral("quote.bubble.fill"), {"", quoteBubble}},
        {QStringLiteral("trash"), {"", trash}},
        {QStringLiteral("text.alignleft"), {"", textAlignLeft}},
        {QStringLiteral("tray"), {"", trayOutline}},
        {QStringLiteral("tray.and.arrow.down.fill"), {"", trayArrowDown}},
        {QStringLiteral("folder"), {"", folder}},
        {QStringLiteral("doc"), {"", doc}},
        {QStringLiteral("dot.radiowaves.up.forward"), {"", radiowavesUpForward}},
        {QStringLiteral("paintpalette.fill"), {"", paintPalette}},
        {QStringLiteral("capsule.fill"), {"", capsule}},
        {QStringLiteral("wand.and.stars"), {"", wandAndStars}},
        {QStringLiteral("photo.fill"), {"", photo}},
        {QStringLiteral("moon.stars.fill"), {"", moonStars}},
        {QStringLiteral("laptopcomputer"), {"", laptop}},
        {QStringLiteral("square.grid.2x2.fill"), {"", grid2x2}},
        {QStringLiteral("gearshape.fill"), {"", gearshape}},
        {QStringLiteral("square.fill"), {"", [] { return roundRect(0.14, 0.14, 0.72, 0.72, 0.1); }}},
        {QStringLiteral("drop.halffull"), {"", dropHalfFull}},
        {QStringLiteral("arrow.down.to.line"), {"", arrowDownToLine}},
        {QStringLiteral("doc.on.clipboard"), {"", docOnClipboard}},
        {QStringLiteral("arrow.triangle.2.circlepath"), {"", circlingArrows}},
    };
    return t;
}

// A symbol's shape is built once: its boolean operations take long, far longer than
// filling it at any size. When the first is asked for, a thread of its own builds all
// the others ahead, so a page showing many symbols at once finds them built; one asked
// for before its turn there is built where it is asked.
struct BuiltShapes {
    // Held for each look at or change to `paths`, but not while a shape is being built, so a slow
    // drawer does not hold up the other thread.
    QMutex mutex;
    QHash<QString, QPainterPath> paths;
};

BuiltShapes &builtShapes()
{
    // Never destroyed: the thread building ahead may outlast the statics at exit.
    static auto *shapes = new BuiltShapes;
    return *shapes;
}

void buildAheadOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The drawers are copied, so the thread does not need the table, a static that may be gone
        // at exit while it still runs.
        std::vector<std::pair<QString, Drawer>> all;
        for (auto it = table().cbegin(); it != table().cend(); ++it)
            all.emplace_back(it.key(), it->draw);
        // The dot for unknown names is not in the table, so it is added under the empty name
        // shapeOf() is given for it.
        all.emplace_back(QString(), dot);
        std::thread([all = std::move(all)] {
            BuiltShapes &shapes = builtShapes();
            for (const auto &[name, draw] : all) {
                {
                    // Locked only for the check. Both threads may then build the same shape; that
                    // costs time but changes nothing, because the drawers give the same path each
                    // time and the later insert replaces an equal one.
                    QMutexLocker lock(&shapes.mutex);
                    if (shapes.paths.contains(name))
                        continue;
                }
                const QPainterPath path = draw();
                QMutexLocker lock(&shapes.mutex);
                shapes.paths.insert(name, path);
            }
        }).detach();
    });
}

// `name`'s shape; an unknown name's (the dot) under the empty name.
QPainterPath shapeOf(const QString &name, const Drawer &draw)
{
    buildAheadOnce();
    BuiltShapes &shapes = builtShapes();
    {
        QMutexLocker lock(&shapes.mutex);
        const auto it = shapes.paths.constFind(name);
        if (it != shapes.paths.constEnd())
            return *it;
    }
    // Built outside the lock, so the background thread can go on storing shapes meanwhile.
    const QPainterPath path = draw();
    QMutexLocker lock(&shapes.mutex);
    shapes.paths.insert(name, path);
    return path;
}

QPixmap drawn(const QPainterPath &shape, int px, const QColor &colour, qreal dpr)
{
    // The pixmap has px times dpr real pixels, so 16 at a ratio of 1.5 gives 24. With the ratio
    // set before the painter starts, scaling by px is enough to spread the unit square over all of
    // it.
    QPixmap pm(QSize(px, px) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(px, px);
    p.fillPath(shape, colour);
    return pm;
}

// The theme's icons for the symbols that name one, looked up on a worker once per theme:
// the first lookup reads the theme's folders, a good part of a second. Until they are in,
// ours are drawn and not kept.
struct ThemeIcons {
    QMutex mutex;
    QString theme;              // the theme asked for last
    bool ready = false;         // its icons are in
    QHash<QString, QIcon> icons; // the ones it has
};

ThemeIcons &themeIcons()
{
    static auto *icons = new ThemeIcons; // a worker may outlast the statics at exit
    return *icons;
}

// Which theme the icons come from now (main thread).
QString themeNow()
{
    // Joins everything that decides which files are found, so a change to any part gives a
    // different string and starts a new lookup. The line breaks keep neighbouring names from
    // running together.
    return QIcon::themeName() + QLatin1Char('\n') + QIcon::fallbackThemeName() + QLatin1Char('\n') +
           QIcon::themeSearchPaths().join(QLatin1Char(':'));
}

// The theme's icon for `name`: nullopt until the theme's icons are in (asked for on the
// first call for a theme), a null icon where it has none.
std::optional<QIcon> themeIcon(const QString &name)
{
    ThemeIcons &kept = themeIcons();
    const QString theme = themeNow();
    QMutexLocker lock(&kept.mutex);
    if (kept.theme == theme) {
        if (!kept.ready)
            return std::nullopt;
        // A name the theme lacks was never stored, and value() then returns a null icon, which
        // tells the caller to draw its own shape for good.
        return kept.icons.value(name);
    }
    // Set under the lock before the worker starts, so further calls for this theme find it claimed
    // and return early instead of starting another lookup.
    kept.theme = theme;
    kept.ready = false;
    kept.icons.clear();
    QStringList names;
    for (auto it = table().cbegin(); it != table().cend(); ++it)
        if (*it->themeName)
            names.append(QString::fromLatin1(it->themeName));
    iconThemeLock(); // its end is watched from now on
    IoPool::shared().start([names, theme] {
        QHash<QString, QIcon> found;
        {
            QMutexLocker themeHeld(&iconThemeLock());
            // Leaves `ready` false, so calls for this theme go on returning nullopt and our shapes
            // are drawn.
            if (iconLookupsStopped())
                return;
            for (const QString &iconName : names) {
                if (!QIcon::hasThemeIcon(iconName))
                    continue;
                QIcon icon = QIcon::fromTheme(iconName);
                icon.pixmap(QSize(16, 16)); // its file is read here, not where it is drawn
                found.insert(iconName, icon);
            }
        }
        // The theme lock was released with the block above. The worker holds one lock at a time,
        // so it cannot end up waiting for one while blocking the other.
        ThemeIcons &answer = themeIcons();
        QMutexLocker answerHeld(&answer.mutex);
        if (answer.theme != theme)
            return; // another theme was asked for meanwhile
        answer.icons = std::move(found);
        answer.ready = true;
    });
    return std::nullopt;
}

// The cache keys of the pixmaps drawn since the last forgetDrawn().
QSet<QString> &drawnKeys()
{
    // Has no lock of its own, so it belongs to the thread that draws the pixmaps. A key may
    // outlive its picture if the cache drops that first; removing it again does no harm.
    static QSet<QString> keys;
    return keys;
}

} // namespace

// Tells whether a name has a shape of its own; pixmap() accepts other names too and draws a dot
// for them.
bool isKnown(const QString &name)
{
    return table().contains(name);
}

QPixmap pixmap(const QString &name, int px, const QColor &colour, qreal dpr)
{
    px = std::max(1, px);
    // Everything that changes the picture, apart from the theme, is in the key. Opaque black
    // play.fill at 16 and ratio 1 gives velta.symbol:play.fill:16:4278190080:1. An unknown name is
    // cached under itself, although its shape is shared.
    const QString key = QStringLiteral("velta.symbol:%1:%2:%3:%4").arg(name).arg(px).arg(colour.rgba()).arg(dpr);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;
    const auto it = table().constFind(name);
    const bool known = it != table().constEnd();
    const Entry entry = known ? *it : Entry{"", dot};
    QPixmap result;
    const QString theme = QString::fromLatin1(entry.themeName);
    // Until the theme's icons are looked up, and while a worker reads the theme (a file's
    // icon), ours is drawn, and not kept.
    std::unique_lock<QMutex> themeHeld(iconThemeLock(), std::defer_lock);
    const std::optional<QIcon> themed = theme.isEmpty() ? std::nullopt : themeIcon(theme);
    // The lock is tried last, so it is taken only when there is an icon to paint, and never waited
    // for: a busy worker means our shape this time. Once taken, it is held until the function
    // returns.
    const bool fromTheme = themed && !themed->isNull() && themeHeld.try_lock();
    if (fromTheme) {
        // Theme icons come in their own colours; keep their shape, take ours.
        result = themed->pixmap(QSize(px, px), dpr);
        QPainter p(&result);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(result.rect(), colour);
    } else {
        result = drawn(shapeOf(known ? name : QString(), entry.draw), px, colour, dpr);
    }
    // Kept in the cache when the answer is final: the symbol names no theme icon, the theme has
    // none, or the theme's icon was painted. Otherwise the next call tries again. The key is
    // recorded only if the cache accepted the picture.
    if ((theme.isEmpty() || (themed && (themed->isNull() || fromTheme))) && QPixmapCache::insert(key, result))
        drawnKeys().insert(key);
    return result;
}

// Drops the pictures from the cache but not the built shapes, which do not depend on the theme, so
// redrawing only has to fill them again.
void forgetDrawn()
{
    for (const QString &key : std::as_const(drawnKeys()))
        QPixmapCache::remove(key);
    drawnKeys().clear();
}

void draw(QPainter &p, const QString &name, const QRectF &box, double px, const QColor &colour, double scale)
{
    // The size is rounded to whole pixels, 15.5 becoming 16, and `scale` is left out of the
    // request. A symbol that grows or shrinks can so reuse one cached picture instead of filling
    // the cache with a new one per frame.
    const QPixmap pm = pixmap(name, int(std::lround(px)), colour, paintRatio(p));
    const QSizeF s = pm.deviceIndependentSize();
    p.save();
    p.translate(box.center());
    p.scale(scale, scale);
    if (scale != 1)
        p.setRenderHint(QPainter::SmoothPixmapTransform);
    // After the move to the box's centre, half the picture's own size is taken off. That size is
    // read from the pixmap because a theme's icon can be smaller than asked for.
    p.drawPixmap(QPointF(-s.width() / 2, -s.height() / 2), pm);
    p.restore();
}

QIcon icon(const QString &name)
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(pixmap(name, size, Qt::black));
    // As a mask only the alpha counts and the platform chooses the colour, so the black used above
    // is merely a carrier.
    icon.setIsMask(true);
    return icon;
}

// Builds an icon that stays readable on light and dark panels alike: a white symbol with a dark
// edge. Unlike icon() it is no mask, so both colours are kept.
QIcon panelIcon(const QString &name)
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        // Whole-number division with a floor of 1: sizes 16 to 24 get an edge of 1, 32 gets 2, 48
        // gets 3 and 64 gets 4. The symbol shrinks by twice that, to 14 in an icon of 16, so the
        // edge is not cut off.
        const int outline = std::max(1, size / 16);
        const QPixmap light = pixmap(name, size - 2 * outline, Qt::white);
        const QPixmap dark = pixmap(name, size - 2 * outline, QColor(0, 0, 0, 220));
        const QSizeF glyph = light.deviceIndependentSize();
        const QPointF at((size - glyph.width()) / 2, (size - glyph.height()) / 2);
        QPixmap out(size, size);
        out.fill(Qt::transparent);
        QPainter p(&out);
        // The edge is the dark symbol stamped at each offset around the middle, 8 times for an
        // edge of 1 and 80 times for 4. The white one must come last, or the stamps would cover
        // it.
        for (int dx = -outline; dx <= outline; ++dx)
            for (int dy = -outline; dy <= outline; ++dy)
                if (dx != 0 || dy != 0)
                    p.drawPixmap(at + QPointF(dx, dy), dark);
        p.drawPixmap(at, light);
        p.end();
        icon.addPixmap(out);
    }
    return icon;
}

} // namespace velta::Symbol
