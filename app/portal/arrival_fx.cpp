/*
 * Works out an arrival as a function of the time t: where the card is and how it looks, a shake
 * offset, and the ink, paper plane, volcano or rainbow drawn with it. card() returns the state
 * that ArrivalCard::paint() takes; drawBackground() and drawForeground() pick the effect by
 * `transition`. No motion is carried from frame to frame: positions come from t, the geometry and
 * rand(). The effects and card() agree by sharing flight() and certain times, such as the landing
 * at 0.9, so a time changed in one place may have to change in others.
 */
#include "portal/arrival_fx.h"

#include "design/system_colors.h"
#include "shell/velta_style.h"
#include "portal/arrival_layers.h"

#include <QHash>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velta {

using portal::PortalTransition;

namespace ArrivalCurves {

double clamp01(double x)
{
    if (x <= 0)
        return 0;
    if (x > 1)
        return 1;
    return x;
}

double ease(double x)
{
    const double c = clamp01(x);
    return c < 0.5 ? 4 * c * c * c : 1 - std::pow(2 - 2 * c, 3) / 2;
}

double smooth(double x)
{
    const double c = clamp01(x);
    return c * c * (3 - 2 * c);
}

// Fast at first, slowing to a stop at 1; a larger k starts faster. With k = 3, 0.5 already gives
// 0.875.
double out(double x, double k)
{
    return 1 - std::pow(1 - clamp01(x), k);
}

// Step response of a damped spring, settling at 1 but not held there: with response 0.6 and
// damping 0.42 it peaks near 1.23 at x = 0.33. Damping must be below 1, or wd is zero or undefined
// and the division fails.
double spring(double x, double response, double damping)
{
    if (x <= 0)
        return 0;
    const double w0 = 2 * std::numbers::pi / response;
    const double decay = damping * w0;
    const double wd = w0 * std::sqrt(1 - damping * damping);
    return 1 - std::exp(-decay * x) * (std::cos(wd * x) + decay / wd * std::sin(wd * x));
}

// Callers pass (t - start) / duration: the result is 1 until the start, then falls evenly to 0 at
// the end.
double fadeOut(double x)
{
    if (x <= 0)
        return 1;
    return 1 - std::min(1.0, x);
}

} // namespace ArrivalCurves

using namespace ArrivalCurves;

namespace {

constexpr double pi = std::numbers::pi;

QColor rgb(double r, double g, double b)
{
    return QColor::fromRgbF(float(r), float(g), float(b));
}

QColor withAlpha(QColor colour, double alpha)
{
    colour.setAlphaF(float(std::clamp(colour.alphaF() * alpha, 0.0, 1.0)));
    return colour;
}

QRectF circle(QPointF centre, double r)
{
    return {centre.x() - r, centre.y() - r, 2 * r, 2 * r};
}

// A radial gradient from the centre out to r through the colours, evenly spaced.
QBrush radial(QPointF centre, double r, std::initializer_list<QColor> colours)
{
    QRadialGradient gradient(centre, std::max(r, 0.001));
    const int count = int(colours.size());
    int i = 0;
    for (const QColor &colour : colours)
        gradient.setColorAt(count == 1 ? 0 : double(i++) / (count - 1), colour);
    return gradient;
}

// A soft dot: `colour` at the centre fading to nothing at the edge, as a radial gradient
// would draw it. Made once per colour: a gradient brush builds its colour table anew for
// every shape, which for a hundred sparks a frame costs more than drawing them.
const QImage &softDot(const QColor &colour)
{
    // The map keeps an image per colour and alpha for as long as the program runs, without a lock:
    // draw from one thread, and put changing strength in drawSoftDot()'s opacity, not in the
    // colour. The returned reference is for immediate use, as a later insert may move the entry.
    static QHash<QRgb, QImage> dots;
    const QRgb key = colour.rgba();
    auto it = dots.constFind(key);
    if (it != dots.constEnd())
        return *it;
    constexpr int side = 64;
    QImage dot(side, side, QImage::Format_ARGB32_Premultiplied);
    dot.fill(Qt::transparent);
    {
        QPainter p(&dot);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        QColor clear = colour;
        clear.setAlpha(0);
        QRadialGradient gradient(QPointF(side / 2.0, side / 2.0), side / 2.0);
        gradient.setColorAt(0, colour);
        gradient.setColorAt(1, clear);
        p.setBrush(gradient);
        p.drawEllipse(QRectF(0, 0, side, side));
    }
    return *dots.insert(key, dot);
}

// Draws a soft dot of radius `r` at `opacity`.
void drawSoftDot(QPainter &painter, QPointF centre, double r, const QColor &colour, double opacity)
{
    if (opacity <= 0 || r <= 0)
        return;
    const double previous = painter.opacity();
    painter.setOpacity(previous * std::min(opacity, 1.0));
    painter.drawImage(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), softDot(colour));
    painter.setOpacity(previous);
}

QPainterPath star(QPointF centre, double r)
{
    QPainterPath path;
    for (int i = 0; i < 8; ++i) {
        const double angle = i * pi / 4;
        const double distance = i % 2 == 0 ? r : 0.28 * r;
        const QPointF point = centre + QPointF(std::cos(angle), std::sin(angle)) * distance;
        if (i == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    path.closeSubpath();
    return path;
}

void fillSparkle(QPainter &painter, QPointF centre, double z, const QColor &colour, const QColor &haloColour)
{
    painter.fillPath(star(centre, z), colour);
    drawSoftDot(painter, centre, z, haloColour, 0.5);
}

// The liquid look: the blobs blurred together, then cut at half opacity in one colour.
void gooey(QPainter &painter, const std::vector<ArrivalFX::Blob> &blobs, const QColor &colour, double blur)
{
    std::vector<ArrivalFX::Blob> drawn;
    for (const ArrivalFX::Blob &blob : blobs) {
        if (blob.radius > 0.4)
            drawn.push_back(blob);
    }
    if (drawn.empty())
        return;
    ArrivalLayers::liquid(painter, drawn, colour, blur);
}

std::vector<ArrivalFX::Blob> transformed(const std::vector<ArrivalFX::Blob> &blobs, double dx, double dy, double scale)
{
    // The shift is counted in radii of the blob, so a highlight keeps its place within it: with dx
    // -0.22 and scale 0.62, a blob of radius 100 gives one of 62 moved 22 to the left.
    std::vector<ArrivalFX::Blob> result;
    result.reserve(blobs.size());
    for (const ArrivalFX::Blob &blob : blobs)
        result.push_back({blob.centre + QPointF(dx * blob.radius, dy * blob.radius), blob.radius * scale});
    return result;
}

QColor noticeColour(PortalTransition transition)
{
    switch (transition) {
    case PortalTransition::ink:
        return VeltaStyle::blue();
    case PortalTransition::paperPlane:
        return Qt::white;
    case PortalTransition::volcano:
        return SystemColor::orange();
    case PortalTransition::rainbow:
        return SystemColor::pink();
    }
    return Qt::white;
}

} // namespace

// A hash, not a generator: the same k and salt give the same number in every frame, so a particle
// keeps its course. Results run from 0 to 0.9999; the salt sets a particle's properties apart.
double ArrivalFX::rand(std::uint64_t k, std::uint64_t salt)
{
    const std::uint64_t x = 0x9E3779B1ull * (k + 1);
    const std::uint64_t a = x ^ salt;
    const std::uint64_t b = a ^ (a >> 13);
    const std::uint64_t c = b * 0x5BD1E995ull;
    const std::uint64_t d = c ^ (c >> 15);
    return double(d % 10000) / 10000.0;
}

QPointF ArrivalFX::flight(double p, double lift) const
{
    const double tx = target.x(), ty = target.y();
    const QPointF start(side == PortalReceiver::Side::left ? -70 : size.width() + 70,
                        std::min(size.height() - 90, std::max(90.0, ty - 90)));
    // A quadratic curve whose control point lies `lift` above the higher end. With size 1000 × 800
    // and target (500, 400), from the left and with lift 170, it starts at (-70, 310), has its
    // control point at (215, 140) and passes (215, 247.5) at p = 0.5.
    const QPointF control((start.x() + tx) / 2, std::min(ty, start.y()) - lift);
    return (1 - p) * (1 - p) * start + 2 * p * (1 - p) * control + p * p * target;
}

QPointF ArrivalFX::planePoint(double p) const
{
    QPointF point = flight(p, 170);
    // Between p 0.38 and 0.72 a full circle of radius 118 is added, rising to 236 above the path
    // at q = 0.5. The offset is zero at both ends, so the path has no jump.
    const double q = (p - 0.38) / 0.34;
    if (q > 0 && q < 1) {
        point.rx() += std::sin(2 * pi * q) * (side == PortalReceiver::Side::left ? 118 : -118);
        point.ry() += -118 * (1 - std::cos(2 * pi * q));
    }
    return point;
}

ArrivalFX::CardState ArrivalFX::card(double t, bool reduceMotion) const
{
    CardState state;
    state.position = target;
    // Without motion the card stands at the target, fades in by 0.25 and out from 2.85 to 3.25;
    // the flight to the notch is left out.
    if (reduceMotion) {
        state.opacity = fadeOut((t - 2.85) / 0.4) * clamp01(4 * t);
        state.titleOpacity = state.opacity;
        return state;
    }
    const double o = t - 0.9;
    const double d = side == PortalReceiver::Side::left ? 1 : -1;
    const double tx = target.x(), ty = target.y();
    switch (transition) {
    case PortalTransition::ink:
        // The card appears at 0.98 with its circle still shut; the circle opens from 1.0 and is
        // full at 1.45, when inkBlobs() starts to draw the splash back.
        state.scale = 0.72 + 0.28 * spring(t - 1.02, 0.5, 0.62);
        state.reveal = ease((t - 1.0) / 0.45);
        state.opacity = t > 0.98 ? 1 : 0;
        state.glow = VeltaStyle::blue();
        state.glowAmount = 0.55 * fadeOut((t - 1.2) / 0.9);
        break;
    case PortalTransition::paperPlane: {
        // Hidden until 1.12, the card turns from edge-on to flat while drawPlane() fades its plane
        // out from 1.14 to 1.32, so one takes over from the other.
        const double b = spring(t - 1.12, 0.55, 0.70);
        state.flip = 90 * (1 - b) * d;
        state.rotation = -4 * (1 - b) * d;
        state.opacity = t > 1.12 ? 1 : 0;
        break;
    }
    case PortalTransition::volcano: {
        // Damping of 0.42 throws the card past its place: with a height of 800, a card height of
        // 200 and target y 400, it rises from 1000 to about 262 at b = 1.23 and falls back.
        const double b = spring(t - 0.48, 0.60, 0.42);
        const double below = size.height() + cardSize.height();
        state.position = QPointF(tx, below - (below - ty) * b);
        state.rotation = 1.6 * std::sin(3 * t) * clamp01(t - 0.48) - 22 * (1 - b);
        const double since = t - 0.48;
        state.stretch = since > 0 && since < 0.45 ? 1 - 0.22 * std::sin(pi * since / 0.45) : 1;
        state.scale = 0.8 + 0.2 * b;
        state.opacity = t > 0.48 ? 1 : 0;
        state.glow = SystemColor::orange();
        state.glowAmount = fadeOut((t - 1.05) / 1.3);
        break;
    }
    case PortalTransition::rainbow: {
        // The same easing and lift as the head in drawRainbow(), so the card rides at the front of
        // the bands. The two branches meet at o = 0: position at the target, scale 0.6, spread 16.
        const double b = ease(t / 0.9);
        state.opacity = clamp01(t / 0.15);
        if (o < 0) {
            state.position = flight(b, 340);
            state.chroma = 16;
            state.rotation = (1 - b) * (side == PortalReceiver::Side::left ? -10 : 10);
            state.scale = 0.35 + 0.25 * b;
        } else {
            state.chroma = 16 * fadeOut(2 * o);
            state.scale = 0.6 + 0.4 * spring(o, 0.5, 0.6);
        }
        state.glow = Qt::white;
        state.glowAmount = 0.5 * fadeOut(o / 0.8);
        break;
    }
    }

    state.titleOpacity = ease((t - 1.3) / 0.3);
    if (t > 1.6)
        state.position.ry() += 2.5 * std::sin(2.6 * (t - 1.6));
    // Departure into the notch from 2.85 to 3.4. The cube holds the card back at first: at g = 0.5
    // it has gone an eighth of the way. The title is gone at a third, and the card itself fades
    // from 0.8 on. g stays at 1 afterwards, which keeps the card invisible.
    double g = (t - 2.85) / 0.55;
    if (g > 0) {
        g = std::min(g, 1.0);
        const double c = g * g * g;
        state.position += c * (notch - state.position);
        state.scale *= 1 - 0.93 * c;
        state.stretch = 1 - 0.12 * std::sin(pi * g);
        state.titleOpacity *= fadeOut(3 * g);
        state.opacity *= fadeOut((g - 0.8) / 0.2);
    }
    return state;
}

QPointF ArrivalFX::shake(double t) const
{
    if (transition != PortalTransition::volcano || t <= 0.05 || t >= 1.5)
        return {};
    // Swells until 0.6 and dies away by 1.5, with zero at both ends so that nothing jumps. At its
    // peak the offset stays within 14 sideways and 8.4 up or down.
    const double a = t < 0.6 ? smooth((t - 0.05) / 0.55) : 1 - smooth((t - 0.6) / 0.9);
    return {14 * a * std::sin(97 * t), 0.6 * 14 * a * std::cos(71 * t)};
}

std::vector<ArrivalFX::Blob> ArrivalFX::inkBlobs(double t) const
{
    std::vector<Blob> blobs;
    const double tx = target.x(), ty = target.y();
    for (int i = 0; i < inkStream; ++i) {
        // Drop i follows the path 0.032 i behind the first and shrinks away after arriving. The
        // radius starts 1.3 smaller per drop and would be negative from i = 25; the check below
        // leaves such drops out.
        const double e = out((t - 0.032 * i) / 0.9, 3);
        if (e <= 0)
            continue;
        const double r = fadeOut((t - 0.9 - 0.032 * i) / 0.35) * (32 - 1.3 * i);
        if (r <= 0.5)
            continue;
        QPointF centre = flight(e, 140);
        centre.ry() += 4 * std::sin(9 * e + i);
        blobs.push_back({centre, r});
    }
    const double a = t - 0.9;
    if (a > -0.05) {
        // The splash grows past its size and settles; from a = 0.55 it shrinks, and it is gone at
        // 1.15. With b at 1 and a 300 × 200 card, g is 246 and the middle blob's radius about 177.
        const double b = spring(a, 0.45, 0.55);
        const double g = b * 0.82 * std::max(cardSize.width(), cardSize.height()) *
                         (1 - std::pow(clamp01((a - 0.55) / 0.6), 3));
        if (g > 1) {
            blobs.push_back({target, 0.72 * g});
            for (int k = 0; k < inkSplash; ++k) {
                const double angle = 2 * pi * k / inkSplash + 0.4 * rand(k, 0x62E26);
                const double distance = (0.55 + 0.25 * rand(k, 0x6CC5D)) * g;
                blobs.push_back({target + QPointF(std::cos(angle), std::sin(angle)) * distance,
                                 (0.8 + 0.35 * std::sin(1.7 * k + 7 * a)) * 0.34 * g});
            }
        }
    }
    if (a > 0 && a < 0.85) {
        for (int k = 0; k < inkSpray; ++k) {
            // Up is negative y, so -pi / 2 points straight up and the spray spreads up to 1.3
            // radians to either side. The 450 a² term pulls it down, and the radius reaches zero
            // at 0.85.
            const double theta = (rand(k, 0x4F1B8) - 0.5) * 2.6 - pi / 2;
            const double v = 340 + 380 * rand(k, 0x58FEF);
            blobs.push_back({QPointF(tx + v * a * std::cos(theta), ty + v * a * std::sin(theta) + 450 * a * a),
                             (7 + 10 * rand(k, 0x76A94)) * (1 - a / 0.85)});
        }
    }
    return blobs;
}

void ArrivalFX::drawBackground(QPainter &painter, double t) const
{
    switch (transition) {
    case PortalTransition::ink:
        drawInk(painter, t);
        break;
    case PortalTransition::paperPlane:
        drawPlaneTrail(painter, t);
        break;
    case PortalTransition::volcano:
        drawVolcanoBack(painter, t);
        break;
    case PortalTransition::rainbow:
        drawRainbow(painter, t);
        break;
    }
}

void ArrivalFX::drawForeground(QPainter &painter, double t) const
{
    switch (transition) {
    case PortalTransition::ink:
        break;
    case PortalTransition::paperPlane:
        drawPlane(painter, t);
        break;
    case PortalTransition::volcano:
        drawEmbers(painter, t);
        break;
    case PortalTransition::rainbow:
        drawSparkles(painter, t);
        break;
    }
    drawNotchGulp(painter, t);
}

void ArrivalFX::drawInk(QPainter &painter, double t) const
{
    const std::vector<Blob> blobs = inkBlobs(t);
    if (blobs.empty())
        return;
    // Three layers from dark to light. The glint uses only the first blob, which is the leading
    // drop while one is left and the middle of the splash afterwards, so the order in inkBlobs()
    // matters. The empty check above is what makes front() valid.
    gooey(painter, blobs, rgb(0.02, 0.25, 0.85), 10);
    gooey(painter, transformed(blobs, -0.22, -0.28, 0.62), VeltaStyle::blue(), 8);
    gooey(painter, transformed({blobs.front()}, -0.35, -0.4, 0.22), withAlpha(Qt::white, 0.75), 4);
}

void ArrivalFX::drawPlaneTrail(QPainter &painter, double t) const
{
    if (t >= 1.4)
        return;
    const double fade = t <= 0.9 ? 1 : 1 - 2 * (t - 0.9);
    const double p = out(t / 0.9, 2.2);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < trailDots; ++i) {
        // The dots trail the plane 0.006 of the path apart, i = 0 being the last, faintest and
        // smallest. Those not yet on the path have an f of 0 or less.
        const double f = p - 0.006 * (trailDots - i);
        if (f <= 0)
            continue;
        painter.setBrush(withAlpha(Qt::white, 0.55 * (double(i) / trailDots) * fade));
        painter.drawEllipse(circle(planePoint(f), 0.6 + 2.6 * i / trailDots));
    }
    painter.restore();
}

void ArrivalFX::drawPlane(QPainter &painter, double t) const
{
    if (t - 0.9 >= 0.42)
        return;
    const double p = out(t / 0.9, 2.2);
    const QPointF at = planePoint(p);
    double heading;
    // The heading looks 0.01 ahead on the path; at its end there is nothing ahead, so the plane is
    // set level, facing away from the side it came from.
    if (p >= 1) {
        heading = side == PortalReceiver::Side::left ? 0 : pi;
    } else {
        const QPointF ahead = planePoint(std::min(1.0, p + 0.01)) - at;
        heading = std::atan2(ahead.y(), ahead.x());
    }
    const double s = smooth((t - 0.9) / 0.3);
    const double cw = cardSize.width(), ch = cardSize.height();
    // Points pair up by index: the nose goes to the card's top right corner, and so on. As s runs
    // from 0 at 0.9 to 1 at 1.2 they slide straight to their corners, so the two lists must keep
    // the same order.
    const QPointF plane[4] = {{59.8, 0}, {-46, -41.4}, {-25.3, 0}, {-46, 36.8}};
    const QPointF corners[4] = {{cw / 2, -ch / 2}, {-cw / 2, -ch / 2}, {-cw / 2, ch / 2}, {cw / 2, ch / 2}};
    const double turn = heading * (1 - s);
    // Turned by about pi the plane would fly on its back, so its y is flipped. By s = 0.5 the turn
    // is a quarter circle at most and the flip is over.
    const double mirror = std::cos(turn) < 0 && s < 0.5 ? -1 : 1;
    const QPointF centre = at + s * (target - at);
    auto place = [&](QPointF local) {
        return centre + QPointF(local.x() * std::cos(turn) - local.y() * std::sin(turn),
                                local.x() * std::sin(turn) + local.y() * std::cos(turn));
    };
    QPointF q[4];
    for (int i = 0; i < 4; ++i) {
        QPointF local = plane[i] + s * (corners[i] - plane[i]);
        local.ry() *= mirror;
        q[i] = place(local);
    }
    const QPointF flap = place(QPointF(-36.8 * (1 - s), mirror * (18.4 + s * (ch / 2 - 18.4))));
    const double fade = fadeOut((t - 1.14) / 0.18);

    auto triangle = [](QPointF a, QPointF b, QPointF c) {
        QPainterPath path;
        path.moveTo(a);
        path.lineTo(b);
        path.lineTo(c);
        path.closeSubpath();
        return path;
    };
    QPainterPath outline = triangle(q[0], q[1], q[2]).united(triangle(q[0], q[2], q[3]));
    // One united outline casts the shadow, since two wings casting their own would darken where
    // the shadows overlap. It comes before the wings to lie under them.
    ArrivalLayers::shadow(painter, outline, withAlpha(Qt::black, 0.28 * fade), 8, QPointF(0, 10));

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(triangle(q[0], q[1], q[2]), withAlpha(Qt::white, fade));
    const double level = 0.84 + 0.16 * s;
    painter.fillPath(triangle(q[0], q[2], q[3]), withAlpha(rgb(level, level, level), fade));
    if (s < 1) {
        painter.fillPath(triangle(q[0], q[2], flap), withAlpha(rgb(0.66, 0.66, 0.66), (1 - s) * fade));
        painter.setPen(QPen(withAlpha(Qt::black, 0.12 * fade), 1));
        painter.drawLine(q[0], q[2]);
    }
    painter.restore();
}

void ArrivalFX::drawVolcanoBack(QPainter &painter, double t) const
{
    drawMountain(painter, t);
    const double W = size.width(), H = size.height();
    const double tx = target.x(), ty = target.y();
    // The glow only fades in and out: it is made once and laid on at its strength, over
    // the screen and as far past its edges as the shake moves it.
    const double c = t > 0 && t < 2.6 ? (t < 0.75 ? smooth(t / 0.75) : 1 - smooth((t - 0.75) / 1.85)) : 0;
    const QPointF glowCentre(tx, ty + 40);
    const QRectF glowArea = circle(glowCentre, 0.62 * W) & QRectF(QPointF(0, 0), size).adjusted(-16, -16, 16, 16);
    ArrivalLayers::blurredOnce(painter, glowArea, 34,
                               QStringLiteral("volcano glow %1,%2 %3").arg(glowCentre.x()).arg(glowCentre.y()).arg(W), c,
                               [&](QPainter &layer) {
                                   layer.setBrush(radial(glowCentre, 0.62 * W,
                                                         {withAlpha(SystemColor::yellow(), 0.55),
                                                          withAlpha(SystemColor::orange(), 0.65),
                                                          withAlpha(SystemColor::red(), 0.3), withAlpha(SystemColor::red(), 0)}));
                                   layer.drawEllipse(circle(glowCentre, 0.62 * W));
                               });
    // The smoke puffs in the air at t.
    std::vector<ArrivalLayers::SoftDisc> puffs;
    for (int k = 0; k < smokePuffs; ++k) {
        const double a = t - (0.3 + 0.6 * rand(k, 0x8A702));
        if (a <= 0 || a >= 3)
            continue;
        const QPointF centre(tx + 420 * (rand(k, 0x94539) - 0.5) + 50 * std::sin(k + 1.1 * a),
                             ty - (0.6 + 0.5 * rand(k, 0x9E370)) * out(a / 2, 3) * (ty + 260));
        // A puff lives for 3, growing from radius 70 to 310 while its opacity falls from 0.3 to 0:
        // halfway it is at 190 and 0.15.
        puffs.push_back({centre, 70 + 240 * a / 3, 0.3 * (1 - a / 3)});
    }
    ArrivalLayers::softDiscs(painter, puffs, rgb(0.4, 0.34, 0.32), 34);

    // 3800 is four times the 950 of the fall below, so a blob thrown with factor 1 climbs 0.95 H.
    // At H 800, launch is about 1699 and the top, 760 up, comes at d = 0.89; a factor of 0.65
    // climbs about 0.42 as far.
    const double launch = std::sqrt(0.95 * H * 3800);
    std::vector<Blob> lava;
    for (int k = 0; k < lavaBlobs; ++k) {
        const double d = t - (0.3 + 0.3 * rand(k, 0x4F1B8));
        if (d <= 0 || d >= 2.1)
            continue;
        const double x = tx + 460 * d * (rand(k, 0x62E26) - 0.5);
        const double y = ty - (0.65 + 0.5 * rand(k, 0x58FEF)) * launch * d + 950 * d * d;
        if (y >= ty + 60)
            continue;
        lava.push_back({QPointF(x, y), (16 + 26 * rand(k, 0x6CC5D)) * std::max(0.0, 1 - d / 2.1)});
    }
    if (lava.empty())
        return;
    gooey(painter, lava, rgb(0.85, 0.16, 0.02), 11);
    gooey(painter, transformed(lava, 0, 0, 0.6), SystemColor::orange(), 8);
    gooey(painter, transformed(lava, 0, -0.2, 0.28), SystemColor::yellow(), 5);
}

void ArrivalFX::drawMountain(QPainter &painter, double t) const
{
    const double c = ease(t / 0.55);
    if (c == 0)
        return;
    const double e = 2 * (t - 2.65);
    if (e > 1)
        return;
    const double opacity = e > 0 ? 1 - e : 1;
    if (opacity <= 0.01)
        return;
    const double W = size.width(), H = size.height();
    const double tx = target.x(), ty = target.y();
    const double base = 0.95 * W;
    // The mountain comes up from below: it starts half the height lower and is in place at 0.55.
    // Its foot lies 80 under the lower edge, out of sight even then.
    const double sink = 0.5 * H * (1 - c);
    const QPointF summit(tx, ty - 60 + sink);
    QPainterPath path;
    path.moveTo(summit);
    path.cubicTo(QPointF(tx + 0.14 * base, summit.y() + 0.12 * H), QPointF(tx + 0.38 * base, 0.7 * H + sink),
                 QPointF(tx + base / 2, H + 80 + sink));
    path.lineTo(tx - base / 2, H + 80 + sink);
    path.cubicTo(QPointF(tx - 0.38 * base, 0.7 * H + sink), QPointF(tx - 0.14 * base, summit.y() + 0.12 * H), summit);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(painter.opacity() * opacity);
    QLinearGradient fill(summit, QPointF(tx, H));
    fill.setColorAt(0, rgb(0.14, 0.08, 0.08));
    fill.setColorAt(1, rgb(0.05, 0.03, 0.04));
    painter.fillPath(path, fill);

    const double glow = fadeOut((t - 1.2) / 0.4) * (0.3 + 0.5 * (0.5 + 0.5 * std::sin(10 * t)));
    if (glow > 0) {
        const double j = 0.07 * W;
        painter.setPen(Qt::NoPen);
        painter.setBrush(radial(summit, j,
                                {withAlpha(SystemColor::yellow(), glow), withAlpha(SystemColor::red(), 0.6 * glow),
                                 withAlpha(SystemColor::red(), 0)}));
        painter.drawEllipse(QRectF(tx - j, summit.y() - 0.4 * j, 2 * j, 1.1 * j));
    }
    painter.restore();
}

void ArrivalFX::drawEmbers(QPainter &painter, double t) const
{
    const double tx = target.x(), ty = target.y();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setCompositionMode(QPainter::CompositionMode_Plus);
    for (int k = 0; k < embers; ++k) {
        const double life = 1.3 + 1.2 * rand(k, 0xBBE15);
        const double f = t - (0.32 + 0.8 * rand(k, 0xB1FDE));
        if (f <= 0 || f >= life)
            continue;
        const double v = 1000 + 1100 * rand(k, 0xCFA83);
        const double x0 = tx + 160 * (rand(k, 0xD98BA) - 0.5);
        const double theta = (rand(k, 0xC5C4C) - 0.5) * 1.8 - pi / 2;
        const QPointF position(x0 + v * f * std::cos(theta), ty + v * f * std::sin(theta) + 500 * f * f);
        // The strength twinkles between 0.2 and 1 times the fade and is passed as opacity; the
        // colour is one of two, so softDot() keeps only two images for the embers.
        const double brightness = (0.6 + 0.4 * std::sin(k + 40 * t)) * (1 - f / life);
        const double spark = 1.6 + 3.6 * rand(k, 0xE36F1);
        const QColor colour = rand(k, 0xED528) > 0.5 ? SystemColor::yellow() : SystemColor::orange();
        drawSoftDot(painter, position, 3 * spark, colour, brightness);
    }
    painter.restore();
}

void ArrivalFX::drawRainbow(QPainter &painter, double t) const
{
    const double head = ease(t / 0.9);
    const double tail = smooth((t - 1.25) / 0.85);
    // Going on only past 0.005 leaves at least two points per band, as the steps below are that
    // long. The tail starts at 1.25, after the head has landed, and catches up at 2.1.
    if (!(head > tail + 0.005))
        return;
    const QColor colours[7] = {SystemColor::red(),  SystemColor::orange(), SystemColor::yellow(), SystemColor::green(),
                               SystemColor::cyan(), SystemColor::blue(),   SystemColor::purple()};
    auto band = [&](int i) {
        std::vector<QPointF> points;
        for (int step = 0;; ++step) {
            const double s = tail + 0.005 * step;
            if (s > head + 1e-9)
                break;
            const QPointF point = flight(s, 340);
            const QPointF u = flight(std::min(1.0, s + 0.005), 340) - point;
            const double length = std::max(0.001, std::hypot(u.x(), u.y()));
            const QPointF normal(-u.y() / length, u.x() / length);
            // The bands fan out: from 0.2 at the head to full spread 0.04 behind it, and from
            // nothing at the tail within 0.08. Band 3 is the middle one; the outer two lie 27 away
            // at full spread.
            const double w = std::min(0.2 + (head - s) / 0.05, std::min(1.0, (s - tail) / 0.08));
            points.push_back(point + normal * (i - 3) * 9 * w);
        }
        return points;
    };
    std::vector<QPointF> bands[7];
    for (int i = 0; i < 7; ++i)
        bands[i] = band(i);
    // Each band is filled as the outline of its stroke with round caps: Qt's stroker costs
    // several times more than filling the same shape for a line of two hundred points.
    auto stroke = [&](QPainter &onto, double alpha, double width) {
        onto.setPen(Qt::NoPen);
        for (int i = 0; i < 7; ++i) {
            onto.setBrush(withAlpha(colours[i], alpha));
            onto.drawPolygon(ArrivalLayers::ribbon(bands[i], width / 2), Qt::WindingFill);
        }
    };
    QRectF bounds;
    // A rectangle without any size would be ignored by the union, hence the 0.001.
    for (const std::vector<QPointF> &points : bands) {
        for (const QPointF &point : points)
            bounds |= QRectF(point, QSizeF(0.001, 0.001));
    }
    // The margin of 9 is half the stroke's width of 18. The sharp bands drawn over this are 9.6
    // wide at a spacing of 9, so neighbours overlap and show no gap.
    ArrivalLayers::blurred(painter, bounds.adjusted(-9, -9, 9, 9), 16, [&](QPainter &layer) { stroke(layer, 0.55, 18); });
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    stroke(painter, 0.92, 9.6);
    if (t < 1) {
        const QPointF light = flight(head, 340);
        drawSoftDot(painter, light, 40, Qt::white, 0.9);
    }
    painter.restore();
}

void ArrivalFX::drawSparkles(QPainter &painter, double t) const
{
    const double head = ease(t / 0.9);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setCompositionMode(QPainter::CompositionMode_Plus);
    for (int k = 0; k < trailSparkles; ++k) {
        // The birth time below runs evenly along the path while the head is eased, so a sparkle
        // can be due before the head gets there: at m = 0.25 it may be due at 0.225, when the head
        // is at 0.0625. This check holds it back.
        const double m = rand(k, 0x114E04);
        if (m >= head)
            continue;
        const double a = t - (0.9 * m + 0.15 * rand(k, 0x11EC3B));
        const double life = 0.9 + 1.1 * rand(k, 0x128A72);
        if (a <= 0 || a >= life)
            continue;
        const double z = (1 - a / life) * (3 + 6 * rand(k, 0x146517)) * std::abs(std::sin(k + 9 * a));
        if (z <= 0.3)
            continue;
        const QPointF position = flight(m, 340) + QPointF(44 * (rand(k, 0x1328A9) - 0.5),
                                                          44 * (rand(k, 0x13C6E0) - 0.5) + 30 * a);
        fillSparkle(painter, position, z, Qt::white, Qt::white);
    }
    const double since = t - 0.9;
    if (since > 0 && since < 0.7) {
        const double q = since / 0.7;
        const double z = 10 * (1 - q);
        const double ring = 110 + 130 * out(q, 3);
        const QColor colours[3] = {SystemColor::yellow(), SystemColor::cyan(), SystemColor::pink()};
        for (int j = 0; j < burstStars && z > 0.3; ++j) {
            const double angle = 2 * pi * j / burstStars;
            const QPointF point = target + QPointF(std::cos(angle), std::sin(angle)) * ring;
            fillSparkle(painter, point, z, colours[j % 3], colours[j % 3]);
        }
    }
    painter.restore();
}

void ArrivalFX::drawNotchGulp(QPainter &painter, double t) const
{
    if (t <= 3.15 || t >= glowEnds)
        return;
    // Brightest at 3.35, just before the card has vanished into the notch at 3.4, and dark again
    // at 3.5.
    const double c = t < 3.35 ? smooth((t - 3.15) / 0.2) : 1 - smooth((t - 3.35) / 0.15);
    if (c == 0)
        return;
    const QColor colour = noticeColour(transition);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(radial(notch, 130, {withAlpha(colour, 0.6 * c), withAlpha(colour, 0)}));
    painter.drawEllipse(QRectF(notch.x() - 130, notch.y() - 50, 260, 100));
    painter.restore();
}

} // namespace velta
