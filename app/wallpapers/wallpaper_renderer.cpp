#include "wallpapers/wallpaper_renderer.h"

#include <QDateTime>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <array>
#include <cmath>
#include <numbers>

namespace velta::WallpaperRenderer {

namespace {

constexpr double pi = std::numbers::pi;

QColor rgb8(int r, int g, int b)
{
    return QColor(r, g, b);
}

const QColor blue = rgb8(10, 100, 255);
const QColor light = rgb8(92, 160, 255);
const QColor pale = rgb8(196, 222, 255);
const QColor deep = rgb8(0, 62, 200);
const QColor ink = rgb8(4, 18, 46);
const QColor night = rgb8(1, 6, 18);

QColor unit(double r, double g, double b)
{
    return QColor::fromRgbF(float(r), float(g), float(b));
}

QColor withOpacity(QColor c, double opacity)
{
    c.setAlphaF(float(c.alphaF() * opacity));
    return c;
}

void background(QPainter &p, QSizeF size, QPointF from, QPointF to, std::initializer_list<std::pair<double, QColor>> stops)
{
    QLinearGradient g(from, to);
    for (const auto &[at, colour] : stops)
        g.setColorAt(at, colour);
    p.fillRect(QRectF(QPointF(0, 0), size), g);
}

void circle(QPainter &p, QPointF c, double r)
{
    p.drawEllipse(c, r, r);
}

// Colour a at radius r0 to b at r1 around the circle's centre, the last colour beyond.
void glow(QPainter &p, QPointF c, double r, QColor a, QColor b, double r0 = 0)
{
    if (r <= 0)
        return;
    QRadialGradient g(c, r);
    g.setColorAt(r0 / r, a);
    g.setColorAt(1, b);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    circle(p, c, r);
}

void deriva(QPainter &p, double W, double H, double t)
{
    background(p, {W, H}, {0, 0}, {0, H}, {{0, night}, {0.55, deep}, {1, blue}});
    const double a = 0.08 * t;
    for (int i = 0; i < 2; ++i) {
        const double phi = 2.1 * i + a;
        const double r = (i == 0 ? 0.32 : 0.22) * W;
        const QPointF c((0.4 + 0.3 * i) * W + 0.08 * W * std::sin(phi), (0.3 + 0.4 * i) * H + 0.08 * H * std::cos(0.8 * phi));
        glow(p, c, r, withOpacity(light, 0.65), withOpacity(light, 0));
    }
}

void ondas(QPainter &p, double W, double H, double t)
{
    background(p, {W, H}, {0, 0}, {0, H}, {{0, pale}, {1, unit(0.88, 0.94, 1.0)}});
    const std::array<QColor, 3> colours{blue, light, deep};
    const QPointF c(0.5 * W, 0.46 * H);
    const double m = 0.62 * std::hypot(W, H);
    p.setPen(Qt::NoPen);
    int k = 0;
    for (double r : ringRadii({W, H}, t)) {
        // The stroke of a circle is the ring between two circles; filled as such it skips
        // the stroker, the costliest part of the frame.
        const double half = (1 - r / (2 * m)) * 0.012 * W / 2;
        QPainterPath ring;
        ring.addEllipse(c, r + half, r + half);
        if (r > half) // a ring no wider than its hole; thicker, it is a whole disc
            ring.addEllipse(c, r - half, r - half);
        p.fillPath(ring, withOpacity(colours[std::size_t(k % 3)], (1 - r / m) / 2));
        ++k;
    }
    glow(p, c, 0.05 * W, blue, withOpacity(blue, 0));
}

struct Band {
    QColor colour;
    double base, amplitude, frequency;
};

const std::array<Band, 4> &bands()
{
    static const std::array<Band, 4> b{{{light, 0.62, 0.05, 1.3}, {blue, 0.72, 0.07, 1.8}, {deep, 0.84, 0.05, 2.3}, {ink, 0.95, 0.04, 3.1}}};
    return b;
}

void mareas(QPainter &p, double W, double H, double t)
{
    background(p, {W, H}, {0, 0}, {0, H}, {{0, unit(0.95, 0.97, 1.0)}, {1, pale}});
    p.setPen(Qt::NoPen);
    for (int b = 0; b < 4; ++b) {
        QPainterPath path(QPointF(0, H));
        path.lineTo(0, bands()[std::size_t(b)].base * H);
        for (int j = 0; j <= 140; ++j) {
            const double x = j * W / 140;
            path.lineTo(x, bandY(b, x, {W, H}, t));
        }
        path.lineTo(W, H);
        path.closeSubpath();
        p.fillPath(path, withOpacity(bands()[std::size_t(b)].colour, 0.88));
    }
}

void niebla(QPainter &p, double W, double H, double t)
{
    background(p, {W, H}, {0, 0}, {W, H}, {{0, unit(0.97, 0.98, 1.0)}, {1, unit(0.86, 0.92, 1.0)}});
    // Multiplying only ever darkens: the fog deepens the light background.
    p.setCompositionMode(QPainter::CompositionMode_Multiply);
    struct Glow {
        double x, y, size;
        QColor colour;
        double phase;
    };
    const std::array<Glow, 5> glows{{{0.22, 0.30, 0.22, light, 0},
                                     {0.68, 0.22, 0.17, blue, 1.4},
                                     {0.80, 0.68, 0.26, deep, 2.6},
                                     {0.32, 0.78, 0.20, pale, 4.0},
                                     {0.50, 0.50, 0.14, blue, 5.2}}};
    for (const Glow &g : glows) {
        const double r = g.size * W;
        const QPointF c(g.x * W + 0.05 * W * std::sin(0.1 * t + g.phase), g.y * H + 0.05 * H * std::cos(0.08 * t + g.phase));
        glow(p, c, r, withOpacity(g.colour, 0.75), withOpacity(g.colour, 0), 0.2 * r);
    }
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void constelacion(QPainter &p, double W, double H, double t)
{
    background(p, {W, H}, {0, 0}, {0, H}, {{0, night}, {0.6, ink}, {1, deep}});
    const QPointF g(0.78 * W, 0.24 * H);
    glow(p, g, 0.16 * W, withOpacity(light, 0.55), withOpacity(light, 0));
    p.setBrush(unit(0.85, 0.93, 1.0));
    circle(p, g, 0.022 * W);
    const QColor starColour = unit(0.75, 0.88, 1.0);
    for (int i = 0; i < 160; ++i) {
        const Star s = star(i, {W, H}, t);
        p.setBrush(withOpacity(starColour, s.opacity));
        circle(p, s.centre, s.radius);
    }
}

struct Swirl {
    double x, y, r, s;
};

void marmol(QPainter &p, double W, double H, double t)
{
    background(p, {W, H}, {0, 0}, {0, H}, {{0, unit(0.97, 0.98, 1.0)}, {1, Qt::white}});
    const std::array<QColor, 8> colours{pale, light, blue, blue, deep, ink, deep, blue};
    const std::array<Swirl, 4> swirls{{{0.26 * W, 0.36 * H, 0.26 * W, 1},
                                       {0.70 * W, 0.58 * H, 0.30 * W, -1.3},
                                       {0.46 * W, 0.78 * H, 0.22 * W, 1.1},
                                       {0.86 * W, 0.22 * H, 0.20 * W, -0.8}}};
    const double tau = 0.25 * t;
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 16; ++i) {
        const double y0 = (0.04 + 0.92 * i / 15) * H;
        QPainterPath path;
        for (int j = 0; j <= 140; ++j) {
            const double x = j * W / 140;
            const double y = y0 + 0.018 * H * std::sin(2.2 * pi * x / W + 0.9 * i);
            double dx = 0, dy = 0;
            for (const Swirl &s : swirls) {
                const double d = std::hypot(x - s.x, y - s.y);
                const double g = s.s * std::exp(-d * d / (2 * s.r * s.r));
                const double theta = 2.6 * s.s * (x - s.x) / s.r + tau;
                dy += 0.05 * H * g * std::sin(theta);
                dx += 0.012 * W * g * std::cos(theta);
            }
            if (j == 0)
                path.moveTo(x + dx, y + dy);
            else
                path.lineTo(x + dx, y + dy);
        }
        QPen pen(withOpacity(colours[std::size_t(i % 8)], 0.8), 0.02 * H, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        pen.setMiterLimit(10);
        p.setPen(pen);
        p.drawPath(path);
    }
}

} // namespace

double timeNow()
{
    // 2001-01-01T00:00:00Z in Unix milliseconds.
    constexpr qint64 epoch2001 = 978307200000;
    return double(QDateTime::currentMSecsSinceEpoch() - epoch2001) / 1000.0;
}

double starDraw(std::uint64_t seed, std::uint64_t key)
{
    std::uint64_t x = seed ^ key;
    x ^= x >> 13;
    x *= 0x5BD1E995ULL;
    x ^= x >> 15;
    return double(x % 10000) / 10000.0;
}

Star star(int index, QSizeF size, double t)
{
    constexpr std::uint64_t G = 0x9E3779B1ULL;
    const std::uint64_t seed = std::uint64_t(index + 1) * G;
    const double h0 = starDraw(seed, 0xB1FDE), h1 = starDraw(seed, 0xBBE15), h2 = starDraw(seed, 0xC5C4C),
                 h3 = starDraw(seed, 0xCFA83);
    const double W = size.width(), H = size.height();
    return {QPointF(h0 * W, h1 * H), (2.2 * h2 + 0.6) * W / 3456,
            (0.5 * h3 + 0.25) * (0.7 * std::abs(std::sin(index + (h3 + 0.6) * t)) + 0.3)};
}

std::vector<double> ringRadii(QSizeF size, double t)
{
    const double W = size.width(), H = size.height();
    const double step = 0.034 * W;
    const double m = 0.62 * std::hypot(W, H);
    std::vector<double> radii;
    if (step <= 0)
        return radii;
    for (double r = std::fmod(0.012 * W * t, step); r < m; r += step)
        radii.push_back(r);
    return radii;
}

double bandY(int band, double x, QSizeF size, double t)
{
    const Band &b = bands()[std::size_t(band)];
    const double W = size.width(), H = size.height();
    return b.base * H + b.amplitude * H * std::sin(pi * b.frequency * x / W + b.frequency + 0.6 * t);
}

void draw(QPainter &painter, Wallpaper style, QSizeF size, double t)
{
    if (size.width() <= 0 || size.height() <= 0)
        return;
    const double W = size.width(), H = size.height();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    switch (style) {
    case Wallpaper::deriva:
        deriva(painter, W, H, t);
        break;
    case Wallpaper::ondas:
        ondas(painter, W, H, t);
        break;
    case Wallpaper::mareas:
        mareas(painter, W, H, t);
        break;
    case Wallpaper::niebla:
        niebla(painter, W, H, t);
        break;
    case Wallpaper::constelacion:
        constelacion(painter, W, H, t);
        break;
    case Wallpaper::marmol:
        marmol(painter, W, H, t);
        break;
    }
    painter.restore();
}

QImage render(Wallpaper style, QSize size, double t)
{
    if (size.isEmpty())
        return {};
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter p(&image);
    draw(p, style, QSizeF(size), t);
    return image;
}

int liveScale(Wallpaper style)
{
    switch (style) {
    case Wallpaper::deriva:
    case Wallpaper::niebla:
        return 4;
    default:
        return 1;
    }
}

void drawLive(QImage &frame, Wallpaper style, double t, QImage &scratch)
{
    if (frame.isNull())
        return;
    const int scale = liveScale(style);
    if (scale == 1) {
        QPainter p(&frame);
        draw(p, style, QSizeF(frame.size()), t);
        return;
    }
    const QSize small((frame.width() + scale - 1) / scale, (frame.height() + scale - 1) / scale);
    if (scratch.size() != small || scratch.format() != frame.format())
        scratch = QImage(small, frame.format());
    {
        // The whole picture into the whole small canvas, so no edge is left undrawn.
        QPainter p(&scratch);
        p.scale(double(small.width()) / frame.width(), double(small.height()) / frame.height());
        draw(p, style, QSizeF(frame.size()), t);
    }
    QPainter p(&frame);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(frame.rect()), scratch);
}

} // namespace velta::WallpaperRenderer
