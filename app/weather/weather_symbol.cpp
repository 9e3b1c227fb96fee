/*
 * Draws weather symbols as filled vector shapes, so they need no image files and scale to any box.
 * draw() maps a unit square onto the middle of the box, layers() picks the shapes and colours for
 * a name, and the small builders above it return paths in unit coordinates with y growing
 * downwards. The names are matched as plain strings and must stay equal to those
 * Weather::describe() returns; an unmatched one becomes a plain cloud.
 */
#include "weather/weather_symbol.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace velta::WeatherSymbol {

namespace {

const QColor sunColour(255, 204, 0);
const QColor cloudColour(255, 255, 255);
const QColor waterColour(90, 200, 250);
const QColor moonColour(255, 236, 160);
const QColor fogColour(200, 200, 205);

// Shapes on a unit square.
QPainterPath cloud(double dx = 0, double dy = 0, double s = 1)
{
    // Three circles over a rounded bar, merged into one outline. Unshifted at scale 1 the cloud
    // spans about 0.19 to 0.89 across and 0.20 to 0.67 down; the bar's bottom, 0.48 + 0.19, meets
    // that of the outer circles. dx and dy are added after scaling by s.
    QPainterPath p;
    auto circle = [&](double cx, double cy, double r) {
        QPainterPath c;
        c.addEllipse(QPointF(dx + cx * s, dy + cy * s), r * s, r * s);
        p = p.united(c);
    };
    circle(0.36, 0.5, 0.17);
    circle(0.56, 0.42, 0.22);
    circle(0.76, 0.54, 0.13);
    QPainterPath base;
    base.addRoundedRect(QRectF(dx + 0.2 * s, dy + 0.48 * s, 0.68 * s, 0.19 * s), 0.095 * s, 0.095 * s);
    return p.united(base);
}

QPainterPath sun(double cx, double cy, double r)
{
    QPainterPath p;
    p.addEllipse(QPointF(cx, cy), r, r);
    for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        QPainterPath ray;
        // Built pointing down from the origin, from 1.3 to 1.8 radii out: 0.26 to 0.36 for r =
        // 0.2. The width is fixed and does not follow r.
        ray.addRoundedRect(QRectF(-0.025, r * 1.3, 0.05, r * 0.5), 0.025, 0.025);
        QTransform t;
        // Translate before rotate: QTransform applies the later call to the points first, so the
        // ray turns about the origin and then moves to the sun's centre.
        t.translate(cx, cy);
        t.rotateRadians(a);
        p = p.united(t.map(ray));
    }
    return p;
}

QPainterPath moon(double cx, double cy, double r)
{
    QPainterPath disc;
    disc.addEllipse(QPointF(cx, cy), r, r);
    QPainterPath bite;
    // The bite sits up and to the right and reaches past the disc's edge, which leaves a crescent
    // thickest at the lower left, about 0.8 r.
    bite.addEllipse(QPointF(cx + r * 0.55, cy - r * 0.35), r * 0.85, r * 0.85);
    return disc.subtracted(bite);
}

QPainterPath star(double cx, double cy, double r)
{
    QPainterPath p;
    p.moveTo(cx, cy - r);
    // The control point of each curve is the centre, which pulls the sides inwards between the
    // four tips.
    p.quadTo(cx, cy, cx + r, cy);
    p.quadTo(cx, cy, cx, cy + r);
    p.quadTo(cx, cy, cx - r, cy);
    p.quadTo(cx, cy, cx, cy - r);
    return p;
}

QPainterPath strokes(const QList<QLineF> &lines, double width)
{
    QPainterPath p;
    for (const QLineF &l : lines) {
        p.moveTo(l.p1());
        p.lineTo(l.p2());
    }
    // Turns the lines into outlines, because draw() only fills. The round caps add half the width
    // beyond each end.
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    return stroker.createStroke(p);
}

QPainterPath drops(int count, double length)
{
    QList<QLineF> lines;
    for (int i = 0; i < count; ++i) {
        // Spreads the drops over 0.4 whatever their count: three stand at 0.34, 0.54 and 0.74. The
        // max avoids a division by zero for a single drop. Each leans 0.05 to the left.
        const double x = 0.34 + i * (0.4 / std::max(1, count - 1));
        lines.append(QLineF(x, 0.76, x - 0.05, 0.76 + length));
    }
    return strokes(lines, 0.055);
}

QPainterPath dots(int count)
{
    QPainterPath p;
    // Every second dot hangs 0.06 lower, so the row looks scattered.
    for (int i = 0; i < count; ++i)
        p.addEllipse(QPointF(0.34 + i * 0.16, 0.82 + (i % 2) * 0.06), 0.035, 0.035);
    return p;
}

QPainterPath flakes()
{
    QPainterPath p;
    for (int i = 0; i < 3; ++i) {
        const double cx = 0.34 + i * 0.17;
        const double cy = 0.8 + (i % 2) * 0.08;
        QList<QLineF> arms;
        // Three lines through the centre, 60 degrees apart, make the six arms.
        for (int k = 0; k < 3; ++k) {
            const double a = k * M_PI / 3;
            arms.append(QLineF(cx - 0.05 * std::cos(a), cy - 0.05 * std::sin(a), cx + 0.05 * std::cos(a),
                               cy + 0.05 * std::sin(a)));
        }
        p = p.united(strokes(arms, 0.025));
    }
    return p;
}

QPainterPath bolt()
{
    QPainterPath p;
    p.moveTo(0.56, 0.66);
    p.lineTo(0.44, 0.84);
    p.lineTo(0.53, 0.84);
    p.lineTo(0.47, 0.98);
    p.lineTo(0.64, 0.78);
    p.lineTo(0.55, 0.78);
    p.lineTo(0.62, 0.66);
    p.closeSubpath();
    return p;
}

// One shape in one colour; a symbol is a list of these, painted in order.
struct Layer {
    QPainterPath path;
    QColor colour;
};

QList<Layer> layers(const QString &name)
{
    // Lifts the cloud's bottom from 0.67 to 0.57, making room for the rain, snow or fog lines
    // below it.
    const QPainterPath raised = cloud(0, -0.1);
    if (name == QStringLiteral("sun.max.fill"))
        return {{sun(0.5, 0.5, 0.2), sunColour}};
    if (name == QStringLiteral("moon.stars.fill"))
        return {{moon(0.44, 0.56, 0.3), moonColour}, {star(0.78, 0.26, 0.08).united(star(0.66, 0.12, 0.05)), moonColour}};
    // Order matters: the cloud comes second so that it covers part of the sun.
    if (name == QStringLiteral("cloud.sun.fill"))
        return {{sun(0.34, 0.34, 0.14), sunColour}, {cloud(0.02, 0.08), cloudColour}};
    if (name == QStringLiteral("cloud.moon.fill"))
        return {{moon(0.34, 0.32, 0.17), moonColour}, {cloud(0.02, 0.08), cloudColour}};
    if (name == QStringLiteral("cloud.fog.fill"))
        return {{raised, cloudColour},
                {strokes({QLineF(0.22, 0.72, 0.8, 0.72), QLineF(0.3, 0.86, 0.72, 0.86)}, 0.06), fogColour}};
    if (name == QStringLiteral("cloud.drizzle.fill"))
        return {{raised, cloudColour}, {dots(3), waterColour}};
    if (name == QStringLiteral("cloud.rain.fill"))
        return {{raised, cloudColour}, {drops(3, 0.14), waterColour}};
    if (name == QStringLiteral("cloud.heavyrain.fill"))
        return {{raised, cloudColour}, {drops(4, 0.2), waterColour}};
    if (name == QStringLiteral("cloud.snow.fill"))
        return {{raised, cloudColour}, {flakes(), cloudColour}};
    // Two drops stand at 0.34 and 0.74, on either side of the bolt, which spans 0.44 to 0.64.
    if (name == QStringLiteral("cloud.bolt.rain.fill"))
        return {{raised, cloudColour}, {drops(2, 0.12), waterColour}, {bolt(), sunColour}};
    // Serves "cloud.fill" as well as names not listed above.
    return {{cloud(0, 0.02), cloudColour}};
}

} // namespace

void draw(QPainter &painter, const QString &name, const QRectF &box)
{
    // The shorter side sets the scale, so shapes keep their proportions: a 40 by 30 box gives a 30
    // square starting 5 from the left.
    const double side = std::min(box.width(), box.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side, side);
    painter.setPen(Qt::NoPen);
    for (const Layer &layer : layers(name)) {
        QPainterPath path = layer.path;
        // Under the default odd-even rule, parts of a path that overlap could cancel out and leave
        // holes; winding keeps them solid.
        path.setFillRule(Qt::WindingFill);
        painter.fillPath(path, layer.colour);
    }
    painter.restore();
}

} // namespace velta::WeatherSymbol
