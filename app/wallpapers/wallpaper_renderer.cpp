#include "wallpapers/wallpaper_renderer.h"

#include <QDateTime>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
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

// A premultiplied colour over one opaque pixel: the colour plus what it lets through.
[[gnu::always_inline]] inline void blendOver(quint32 &pixel, quint32 over)
{
    const quint32 keep = 255 - (over >> 24);
    quint32 rb = (pixel & 0xff00ff) * keep;
    rb = ((rb + ((rb >> 8) & 0xff00ff) + 0x800080) >> 8) & 0xff00ff;
    quint32 g = ((pixel >> 8) & 0xff) * keep;
    g = ((g + (g >> 8) + 0x80) >> 8) & 0xff;
    pixel = 0xff000000 | ((over & 0xffffff) + (rb | g << 8));
}

quint32 premultiplied(float r, float g, float b, float a)
{
    const auto byte = [](float v) { return quint32(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
    return byte(a) << 24 | byte(r * a) << 16 | byte(g * a) << 8 | byte(b * a);
}

// A background that changes only from top to bottom, one colour per row, as `paint`
// draws it over a canvas of `size`: painted into a single column, so the colours are
// the full drawing's, for the cost of one column.
std::vector<quint32> backgroundColumn(QSize size, const std::function<void(QPainter &)> &paint)
{
    QImage column(1, size.height(), QImage::Format_RGB32);
    {
        QPainter p(&column);
        paint(p);
    }
    std::vector<quint32> colours(static_cast<std::size_t>(size.height()));
    for (int y = 0; y < size.height(); ++y)
        colours[std::size_t(y)] = reinterpret_cast<const quint32 *>(column.constScanLine(y))[0];
    return colours;
}

// "ondas" straight into an image's pixels. Its rings and glow depend on the distance from
// the centre alone, so they are laid over one another once per frame, as colours along a
// radius, and that radius is then swept over the background: the same picture as filling
// twenty-odd screen-sized rings, for a fraction of the work.
void ondasPixels(QImage &frame, double t)
{
    const double W = frame.width(), H = frame.height();
    const std::vector<quint32> backdrop = backgroundColumn(frame.size(), [&](QPainter &p) {
        background(p, {W, H}, {0, 0}, {0, H}, {{0, pale}, {1, unit(0.88, 0.94, 1.0)}});
    });
    const std::array<QColor, 3> colours{blue, light, deep};
    const double cx = 0.5 * W, cy = 0.46 * H;
    const double m = 0.62 * std::hypot(W, H);
    // Premultiplied colour every 1/8 pixel of distance, out to the farthest corner.
    constexpr int perPixel = 8;
    const double farthest = std::hypot(std::max(cx, W - cx), std::max(cy, H - cy)) + 1;
    const int samples = int(farthest * perPixel) + 2;
    struct Rgba {
        float r = 0, g = 0, b = 0, a = 0;
    };
    // Kept from frame to frame, like the other buffers here: a frame's worth of memory
    // given back and taken again costs page faults every frame.
    thread_local std::vector<Rgba> radius;
    radius.assign(static_cast<std::size_t>(samples), Rgba{});
    // Source-over a colour with coverage `cover(d)` for d in [from, to].
    const auto lay = [&](const QColor &colour, double from, double to, auto cover) {
        const int first = std::clamp(int(from * perPixel), 0, samples), last = std::clamp(int(to * perPixel) + 1, 0, samples);
        for (int i = first; i < last; ++i) {
            const double d = (i + 0.5) / perPixel;
            const float alpha = float(colour.alphaF() * cover(d));
            if (alpha <= 0)
                continue;
            Rgba &out = radius[std::size_t(i)];
            const float keep = 1 - alpha;
            out.r = float(colour.redF()) * alpha + out.r * keep;
            out.g = float(colour.greenF()) * alpha + out.g * keep;
            out.b = float(colour.blueF()) * alpha + out.b * keep;
            out.a = alpha + out.a * keep;
        }
    };
    int k = 0;
    for (double r : ringRadii({W, H}, t)) {
        const double half = (1 - r / (2 * m)) * 0.012 * W / 2;
        const double inner = r > half ? r - half : -1.0, outer = r + half; // thicker than its hole: a disc
        // Edges antialiased over one pixel, as a filled shape's are.
        lay(withOpacity(colours[std::size_t(k % 3)], (1 - r / m) / 2), inner - 0.5, outer + 0.5, [&](double d) {
            return std::clamp(std::min(d - inner + 0.5, outer - d + 0.5), 0.0, 1.0);
        });
        ++k;
    }
    const double glowRadius = 0.05 * W;
    lay(blue, 0, glowRadius, [&](double d) { return std::max(0.0, 1 - d / glowRadius); });

    thread_local std::vector<quint32> table;
    table.resize(static_cast<std::size_t>(samples));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Rgba &c = radius[i];
        table[i] = c.a > 0 ? premultiplied(c.r / c.a, c.g / c.a, c.b / c.a, c.a) : 0;
    }
    // Runs of distance over which something is laid on the background, as [first, end)
    // in samples: the rings and the glow.
    thread_local std::vector<std::pair<int, int>> runs;
    runs.clear();
    for (int i = 0; i < samples; ++i) {
        if (table[std::size_t(i)] == 0)
            continue;
        if (!runs.empty() && runs.back().second == i)
            runs.back().second = i + 1;
        else
            runs.emplace_back(i, i + 1);
    }
    // The background is one colour across a row and the centre is halfway across, so
    // each row is its own mirror image: half of it is worked out and written twice. A row
    // is filled with its background, then only the pixels whose distance falls in a run
    // are worked out; the frame is never read back.
    const int width = frame.width(), height = frame.height(), halfWidth = (width + 1) / 2;
    uchar *const bits = frame.bits();
    const qsizetype stride = frame.bytesPerLine();
    thread_local std::vector<int> at;
    at.resize(static_cast<std::size_t>(halfWidth));
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(bits + std::ptrdiff_t(y) * stride);
        const quint32 behind = backdrop[std::size_t(y)];
        std::fill(line, line + width, behind);
        const float dy = float(y + 0.5 - cy), dy2 = dy * dy, left = float(0.5 - cx);
        for (const auto &[first, end] : runs) {
            // The pixels left of the centre at a distance in [first, end) / perPixel, and
            // one more each side against rounding.
            const double near = double(first) / perPixel, far = double(end) / perPixel;
            if (far * far <= dy2)
                continue;
            const double outer = std::sqrt(far * far - dy2), inner = std::sqrt(std::max(0.0, near * near - dy2));
            const int x0 = std::max(0, int(std::floor(cx - 0.5 - outer)) - 1);
            const int x1 = std::min(halfWidth - 1, int(std::ceil(cx - 0.5 - inner)) + 1);
            for (int x = x0; x <= x1; ++x) {
                const float dx = float(x) + left;
                at[std::size_t(x)] = int(std::sqrt(dx * dx + dy2) * float(perPixel));
            }
            for (int x = x0; x <= x1; ++x) {
                quint32 pixel = behind;
                blendOver(pixel, table[std::size_t(at[std::size_t(x)])]);
                line[x] = pixel;
                line[width - 1 - x] = pixel;
            }
        }
    }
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

constexpr int marmolLines = 16, marmolPoints = 141;

const std::array<QColor, 8> marmolColours{pale, light, blue, blue, deep, ink, deep, blue};

using MarmolLine = std::array<QPointF, marmolPoints>;

// The points of every marble line, bent by the four swirls. The lines share their
// abscissae, so what depends on x alone (the swirls' turn, the wave's phase) is worked
// out once for all sixteen.
std::array<MarmolLine, marmolLines> marmolLinePoints(double W, double H, double t)
{
    const std::array<Swirl, 4> swirls{{{0.26 * W, 0.36 * H, 0.26 * W, 1},
                                       {0.70 * W, 0.58 * H, 0.30 * W, -1.3},
                                       {0.46 * W, 0.78 * H, 0.22 * W, 1.1},
                                       {0.86 * W, 0.22 * H, 0.20 * W, -0.8}}};
    // Reduced to one turn first: at today's t the sines would take libm's slow path for
    // huge arguments on every point.
    const double tau = std::fmod(0.25 * t, 2 * pi);
    struct Column {
        double x, waveSin, waveCos;
        std::array<double, 4> across, pushX, pushY; // per swirl: x − its centre, and its push's direction
    };
    std::array<Column, marmolPoints> columns;
    for (int j = 0; j < marmolPoints; ++j) {
        Column &c = columns[std::size_t(j)];
        c.x = j * W / 140;
        const double wave = 2.2 * pi * c.x / W;
        c.waveSin = std::sin(wave);
        c.waveCos = std::cos(wave);
        for (std::size_t k = 0; k < swirls.size(); ++k) {
            const Swirl &s = swirls[k];
            c.across[k] = c.x - s.x;
            const double theta = 2.6 * s.s * c.across[k] / s.r + tau;
            c.pushY[k] = 0.05 * H * s.s * std::sin(theta);
            c.pushX[k] = 0.012 * W * s.s * std::cos(theta);
        }
    }
    std::array<MarmolLine, marmolLines> lines;
    for (int i = 0; i < marmolLines; ++i) {
        const double y0 = (0.04 + 0.92 * i / 15) * H;
        // sin(wave + 0.9·i), from the wave's sine and cosine.
        const double phaseSin = std::sin(0.9 * i), phaseCos = std::cos(0.9 * i);
        for (int j = 0; j < marmolPoints; ++j) {
            const Column &c = columns[std::size_t(j)];
            const double y = y0 + 0.018 * H * (c.waveSin * phaseCos + c.waveCos * phaseSin);
            double dx = 0, dy = 0;
            for (std::size_t k = 0; k < swirls.size(); ++k) {
                const Swirl &s = swirls[k];
                const double down = y - s.y;
                const double g = std::exp(-(c.across[k] * c.across[k] + down * down) / (2 * s.r * s.r));
                dy += g * c.pushY[k];
                dx += g * c.pushX[k];
            }
            lines[std::size_t(i)][std::size_t(j)] = QPointF(c.x + dx, y + dy);
        }
    }
    return lines;
}

// Each line colour laid on at cover k / 255, premultiplied.
const std::array<std::array<quint32, 256>, marmolColours.size()> &marmolShades()
{
    static const auto shades = [] {
        std::array<std::array<quint32, 256>, marmolColours.size()> result;
        for (std::size_t c = 0; c < marmolColours.size(); ++c) {
            const QColor &colour = marmolColours[c];
            for (int k = 0; k < 256; ++k)
                result[c][std::size_t(k)] =
                    premultiplied(float(colour.redF()), float(colour.greenF()), float(colour.blueF()), 0.8f * float(k) / 255);
        }
        return result;
    }();
    return shades;
}

void marmolBackground(QPainter &p, double W, double H)
{
    background(p, {W, H}, {0, 0}, {0, H}, {{0, unit(0.97, 0.98, 1.0)}, {1, Qt::white}});
}

void marmol(QPainter &p, double W, double H, double t)
{
    marmolBackground(p, W, H);
    p.setBrush(Qt::NoBrush);
    const auto lines = marmolLinePoints(W, H, t);
    for (int i = 0; i < marmolLines; ++i) {
        const MarmolLine &points = lines[std::size_t(i)];
        QPen pen(withOpacity(marmolColours[std::size_t(i % 8)], 0.8), 0.02 * H, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        pen.setMiterLimit(10);
        p.setPen(pen);
        p.drawPolyline(points.data(), marmolPoints);
    }
}

// The offsets dx along a row, dy from a point, where lo ≤ kx·dx + ky·dy ≤ hi, narrowing
// [from, to]: a band between two parallel lines cuts a row in one span. `inverseKx` is
// 1 / kx, or 0 for a band parallel to the row.
[[gnu::always_inline]] inline void narrowToBand(float &from, float &to, float inverseKx, float ky, float dy, float lo, float hi)
{
    const float rest = ky * dy;
    if (inverseKx == 0) {
        if (rest < lo || rest > hi)
            to = from - 1;
        return;
    }
    const float a = (lo - rest) * inverseKx, b = (hi - rest) * inverseKx;
    from = std::max(from, std::min(a, b));
    to = std::min(to, std::max(a, b));
}

// Floor and ceiling to int without a libm call on a baseline x86-64 build; far-off
// values, from nearly level or upright segments, are held where an int holds them.
[[gnu::always_inline]] inline int floorToInt(float v)
{
    const int i = int(std::clamp(v, -1e9f, 1e9f));
    return i - (v < float(i));
}

[[gnu::always_inline]] inline int ceilToInt(float v)
{
    const int i = int(std::clamp(v, -1e9f, 1e9f));
    return i + (v > float(i));
}

using FourFloats = float __attribute__((vector_size(16)));
using FourInts = qint32 __attribute__((vector_size(16)));
using FourUints = quint32 __attribute__((vector_size(16)));

// "marmol" straight into an image's pixels. A line stroked with round caps and joins is
// every point within half its width of the line, so a pixel's cover is read from its
// distance to the line. That distance is the distance to a segment's line where the
// pixel is beside the segment, and otherwise the distance to the corner it is past, on
// the outside of a bend: each pixel is measured against the few pieces that can be
// nearest, not against every segment near it.
// The frame is drawn row by row, each row finished while it is in the cache: its
// background, then each line across it in turn, the line's cover gathered over the
// pieces' cuts through the row and laid on once, so nothing is laid twice.
void marmolPixels(QImage &frame, double t, bool inBlocks = true)
{
    const double W = frame.width(), H = frame.height();
    const std::vector<quint32> backdrop = backgroundColumn(frame.size(), [&](QPainter &p) { marmolBackground(p, W, H); });
    // Antialiased over one pixel, as a filled shape's edges are: cover reaches 0 half a
    // pixel beyond the stroke.
    const float reach = float(0.01 * H) + 0.5f;
    const float infinity = std::numeric_limits<float>::max();
    // The largest bend, as its sine, met on a mitre, and the shortest segment that may be.
    const float slightest = std::sin(std::sqrt(8 / (1020 * reach)));
    const float mitreOverlap = 1.0f / 64;
    const float shortestMitred = (reach + 1) * 2 * slightest;
    const int width = frame.width(), height = frame.height();
    uchar *const bits = frame.bits();
    const qsizetype stride = frame.bytesPerLine();

    struct Segment {
        float ax, ay, ex, ey, length, inverseLength;
        // 1 / ex and −1 / ey, or 0.
        float inverseEx, inverseNegEy;
        // Where the segment's own pixels begin and end along it, as startLo ≤ kx·dx + ky·dy
        // and kx·dx + ky·dy ≤ endHi from its start: square to it at a round corner, along
        // the mitre at a slight bend.
        float startKy, inverseStartKx, startLo, endKy, inverseEndKx, endHi;
        bool roundStart;
        // Its cut through a row dy below its start, worked out once per frame: from the
        // largest of low[k] + lowSlope[k]·dy to the smallest of high[k] + highSlope[k]·dy,
        // on rows with dyLow ≤ dy ≤ dyHigh.
        std::array<float, 3> low, lowSlope, high, highSlope;
        float dyLow, dyHigh;
        int top, bottom;
    };
    // Adds lo ≤ kx·dx + ky·dy ≤ hi to a segment's cut; an infinite side adds nothing.
    const auto addBand = [&](Segment &s, int &lows, int &highs, float inverseKx, float ky, float lo, float hi) {
        if (inverseKx == 0) {
            if (ky == 0) {
                if (lo > 0 || hi < 0)
                    s.dyLow = infinity;
                return;
            }
            // Parallel to the row: it holds a row whole or not at all.
            const float a = lo > -infinity ? lo / ky : (ky > 0 ? -infinity : infinity);
            const float b = hi < infinity ? hi / ky : (ky > 0 ? infinity : -infinity);
            s.dyLow = std::max(s.dyLow, std::min(a, b));
            s.dyHigh = std::min(s.dyHigh, std::max(a, b));
            return;
        }
        const float slope = -ky * inverseKx;
        const auto bound = [&](float limit, bool lower) {
            if (lower) {
                s.low[std::size_t(lows)] = limit * inverseKx;
                s.lowSlope[std::size_t(lows++)] = slope;
            } else {
                s.high[std::size_t(highs)] = limit * inverseKx;
                s.highSlope[std::size_t(highs++)] = slope;
            }
        };
        if (lo > -infinity)
            bound(lo, inverseKx > 0);
        if (hi < infinity)
            bound(hi, inverseKx < 0);
    };
    struct Line {
        std::array<Segment, marmolPoints - 1> segments;
        const std::array<quint32, 256> *shades = nullptr;
        int top = 0, bottom = -1;
        // The segments reaching each row from top: rowStart[y − top] … rowStart[y − top + 1].
        std::vector<int> rowStart, rowSegments, next;
    };
    // On the heap: an array here would sit in the thread-local block of every thread
    // of the process, wallpaper or not.
    thread_local std::vector<Line> lines(marmolLines);
    const auto linePoints = marmolLinePoints(W, H, t);
    for (int i = 0; i < marmolLines; ++i) {
        Line &l = lines[std::size_t(i)];
        const MarmolLine &points = linePoints[std::size_t(i)];
        l.top = height;
        l.bottom = -1;
        for (int j = 0; j + 1 < marmolPoints; ++j) {
            Segment &s = l.segments[std::size_t(j)];
            s.ax = float(points[std::size_t(j)].x());
            s.ay = float(points[std::size_t(j)].y());
            s.ex = float(points[std::size_t(j + 1)].x()) - s.ax;
            s.ey = float(points[std::size_t(j + 1)].y()) - s.ay;
            s.length = std::sqrt(s.ex * s.ex + s.ey * s.ey);
            s.inverseLength = s.length > 0 ? 1 / s.length : 0;
            s.inverseEx = s.ex != 0 ? 1 / s.ex : 0;
            s.inverseNegEy = s.ey != 0 ? -1 / s.ey : 0;
            // Rows whose centre is within reach, and one more each way against rounding.
            s.top = std::max(0, floorToInt(std::min(s.ay, s.ay + s.ey) - reach - 0.5f) - 1);
            s.bottom = std::min(height - 1, ceilToInt(std::max(s.ay, s.ay + s.ey) + reach - 0.5f) + 1);
            l.top = std::min(l.top, s.top);
            l.bottom = std::max(l.bottom, s.bottom);
            s.startKy = s.endKy = s.ey;
            s.inverseStartKx = s.inverseEndKx = s.inverseEx;
            s.startLo = 0;
            s.endHi = s.length * s.length;
            s.roundStart = true;
        }
        // Most bends are slight. There the two segments meet on their mitre, each measuring
        // the pixels on its side of it, and the corner is not drawn: past the mitre on the
        // outside a pixel's distance to the nearer line falls short of its distance to the
        // corner by at most reach·bend²/8, kept under a quarter of a shade. The sides overlap
        // by a sliver so rounding leaves no pixel out. Segments must be long enough that
        // their two mitres do not cross within reach.
        for (int j = 1; j + 1 < marmolPoints; ++j) {
            Segment &before = l.segments[std::size_t(j - 1)], &after = l.segments[std::size_t(j)];
            if (before.length < shortestMitred || after.length < shortestMitred)
                continue;
            const float dot = before.ex * after.ex + before.ey * after.ey;
            const float cross = before.ex * after.ey - before.ey * after.ex;
            if (dot <= 0 || std::abs(cross) > slightest * before.length * after.length)
                continue;
            const float mx = before.ex * before.inverseLength + after.ex * after.inverseLength;
            const float my = before.ey * before.inverseLength + after.ey * after.inverseLength;
            const float inverseMx = mx != 0 ? 1 / mx : 0;
            const float overlap = mitreOverlap * std::sqrt(mx * mx + my * my);
            after.roundStart = false;
            after.startKy = my;
            after.inverseStartKx = inverseMx;
            after.startLo = -overlap;
            before.endKy = my;
            before.inverseEndKx = inverseMx;
            before.endHi = mx * before.ex + my * before.ey + overlap;
        }
        for (Segment &s : l.segments) {
            s.low.fill(-infinity);
            s.high.fill(infinity);
            s.lowSlope.fill(0);
            s.highSlope.fill(0);
            s.dyLow = -infinity;
            s.dyHigh = infinity;
            int lows = 0, highs = 0;
            addBand(s, lows, highs, s.inverseStartKx, s.startKy, s.startLo, infinity);
            addBand(s, lows, highs, s.inverseEndKx, s.endKy, -infinity, s.endHi);
            const float across = reach * s.length;
            addBand(s, lows, highs, s.inverseNegEy, s.ex, -across, across);
        }
        if (l.top > l.bottom)
            continue;
        l.rowStart.assign(std::size_t(l.bottom - l.top + 2), 0);
        for (const Segment &s : l.segments)
            for (int y = s.top; y <= s.bottom; ++y)
                ++l.rowStart[std::size_t(y - l.top + 1)];
        for (std::size_t k = 1; k < l.rowStart.size(); ++k)
            l.rowStart[k] += l.rowStart[k - 1];
        l.rowSegments.resize(std::size_t(l.rowStart.back()));
        l.next.assign(l.rowStart.begin(), l.rowStart.end() - 1);
        for (int j = 0; j + 1 < marmolPoints; ++j)
            for (int y = l.segments[std::size_t(j)].top; y <= l.segments[std::size_t(j)].bottom; ++y)
                l.rowSegments[std::size_t(l.next[std::size_t(y - l.top)]++)] = j;
        l.shades = &marmolShades()[std::size_t(i % 8)];
    }

    // One line's cover across one row, kept zeroed: each entry is cleared as it is laid on.
    thread_local std::vector<float> cover;
    cover.resize(static_cast<std::size_t>(width), 0);
    // The pixels measured, kept in order of their first.
    thread_local std::vector<std::pair<int, int>> spans;
    // Inlined even where the build does not optimise for it: called for every segment
    // on every row.
    const auto addSpan = [&](int x0, int x1) __attribute__((always_inline)) {
        x0 = std::max(x0, 0);
        x1 = std::min(x1, width - 1);
        if (x0 > x1)
            return false;
        spans.emplace_back(x0, x1);
        for (std::size_t k = spans.size() - 1; k > 0 && spans[k - 1].first > x0; --k)
            std::swap(spans[k - 1], spans[k]);
        return true;
    };
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<quint32 *>(bits + std::ptrdiff_t(y) * stride);
        std::fill(row, row + width, backdrop[std::size_t(y)]);
        const float rowCentre = float(y) + 0.5f;
        for (const Line &l : lines) {
            if (y < l.top || y > l.bottom)
                continue;
            spans.clear();
            // The corner at the start of `after` (or at the end of `before` when `after`
            // is null), over the part of its disc past both segments, widened by a
            // quarter pixel: it takes in the pixels on a segment's end that rounding may
            // have left out of its side, and every pixel measured here gets a true
            // distance, so the margin costs only time.
            const auto corner = [&](const Segment *before, const Segment *after) __attribute__((always_inline)) {
                const float cx = after ? after->ax : before->ax + before->ex, cy = after ? after->ay : before->ay + before->ey;
                const float dy = rowCentre - cy, h = reach * reach - dy * dy;
                if (h <= 0)
                    return;
                float from = -std::sqrt(h), to = -from;
                if (before)
                    narrowToBand(from, to, before->inverseEx, before->ey, dy, -0.25f * before->length, infinity);
                if (after)
                    narrowToBand(from, to, after->inverseEx, after->ey, dy, -infinity, 0.25f * after->length);
                const int x0 = ceilToInt(cx + from - 0.5f), x1 = floorToInt(cx + to - 0.5f);
                if (from > to || !addSpan(x0, x1))
                    return;
                float *const measured = cover.data();
                for (int x = std::max(0, x0); x <= std::min(width - 1, x1); ++x) {
                    const float qx = float(x) + 0.5f - cx;
                    measured[x] = std::max(measured[x], reach - std::sqrt(qx * qx + dy * dy));
                }
            };
            const int *first = l.rowSegments.data() + l.rowStart[std::size_t(y - l.top)];
            const int *last = l.rowSegments.data() + l.rowStart[std::size_t(y - l.top + 1)];
            for (const int *j = first; j != last; ++j) {
                const Segment &s = l.segments[std::size_t(*j)];
                if (s.roundStart)
                    corner(*j > 0 ? &l.segments[std::size_t(*j - 1)] : nullptr, &s);
                if (*j == marmolPoints - 2)
                    corner(&s, nullptr);
                if (s.length <= 0)
                    continue;
                // Beside the segment and within reach of its line; there the distance is
                // the distance to the line.
                const float dy = rowCentre - s.ay;
                if (dy < s.dyLow || dy > s.dyHigh)
                    continue;
                const float from = std::max({s.low[0] + s.lowSlope[0] * dy, s.low[1] + s.lowSlope[1] * dy,
                                             s.low[2] + s.lowSlope[2] * dy});
                const float to = std::min({s.high[0] + s.highSlope[0] * dy, s.high[1] + s.highSlope[1] * dy,
                                           s.high[2] + s.highSlope[2] * dy});
                if (from > to)
                    continue;
                const int x0 = ceilToInt(s.ax + from - 0.5f), x1 = floorToInt(s.ax + to - 0.5f);
                if (!addSpan(x0, x1))
                    continue;
                // In locals, so the compiler sees the cover cannot overwrite them and
                // vectorises the loop.
                const float ax = s.ax, ex = s.ex, ey = s.ey, inverseLength = s.inverseLength;
                float *const measured = cover.data();
                for (int x = std::max(x0, 0); x <= std::min(x1, width - 1); ++x) {
                    const float px = float(x) + 0.5f - ax;
                    measured[x] = std::max(measured[x], reach - std::abs(ex * dy - ey * px) * inverseLength);
                }
            }
            // Laid on over the union of the spans, each pixel once. No test for cover:
            // laying on nothing leaves a pixel as it was. Most of a line is fully
            // covered over one background colour, so the last result is reused while
            // the colour laid on and the one under it stay the same, four pixels at a
            // time where all four are so.
            quint32 under = 0, over = 0, result = 0; // no pixel is transparent: none matches
            float *const measured = cover.data();
            const quint32 *const shades = l.shades->data();
            const quint32 full = shades[255];
            const auto layOn = [&](int x) __attribute__((always_inline)) {
                // Through int: a float's conversion to an unsigned size costs a branch.
                const quint32 shade = shades[int(std::min(measured[x], 1.0f) * 255 + 0.5f)];
                measured[x] = 0;
                if (row[x] != under || shade != over) {
                    under = row[x];
                    over = shade;
                    result = under;
                    blendOver(result, over);
                }
                row[x] = result;
            };
            for (std::size_t k = 0; k < spans.size();) {
                // Spans that meet or overlap make one run: those of neighbouring
                // segments mostly do.
                int x = spans[k].first, end = spans[k].second;
                while (++k < spans.size() && spans[k].first <= end + 1)
                    end = std::max(end, spans[k].second);
                for (; inBlocks && x + 3 <= end; x += 4) {
                    FourFloats covered;
                    FourUints pixels;
                    std::memcpy(&covered, measured + x, sizeof covered);
                    std::memcpy(&pixels, row + x, sizeof pixels);
                    const FourInts same = (covered >= 1.0f) & (pixels == under);
                    if (over == full && (same[0] & same[1] & same[2] & same[3])) {
                        const FourUints results = result + FourUints{};
                        std::memcpy(row + x, &results, sizeof results);
                        std::memset(measured + x, 0, sizeof covered);
                        continue;
                    }
                    for (int i = 0; i < 4; ++i)
                        layOn(x + i);
                }
                for (; x <= end; ++x)
                    layOn(x);
            }
        }
    }
}

// `small` stretched over all of `frame` with bilinear smoothing, as a smooth drawImage
// does it: each pixel centre mapped onto the small image, the edge pixels held. Done by
// hand in two passes, across each small row once and then down, since the painter's
// general transformed path costs more than all the rest of a soft frame.
void smoothUp(const QImage &small, QImage &frame)
{
    const bool sameLayout = small.format() == frame.format() && small.depth() == 32;
    if (!sameLayout || small.isNull()) {
        QPainter p(&frame);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(frame.rect()), small);
        return;
    }
    // For each pixel of the frame along one side: the two small pixels it falls
    // between and the weight of the second, out of 256.
    struct Tap {
        int first, second;
        quint32 weight;
    };
    const auto taps = [](int from, int to) {
        std::vector<Tap> result(static_cast<std::size_t>(to));
        for (int i = 0; i < to; ++i) {
            const double at = std::clamp((i + 0.5) * from / to - 0.5, 0.0, double(from - 1));
            const int first = int(at);
            result[std::size_t(i)] = {first, std::min(first + 1, from - 1), quint32(std::lround((at - first) * 256))};
        }
        return result;
    };
    const std::vector<Tap> across = taps(small.width(), frame.width()), down = taps(small.height(), frame.height());
    // Two small rows stretched across; each small row is stretched once. All in 16 bits,
    // which the vector units multiply in one step.
    const std::size_t channels = std::size_t(frame.width()) * 4;
    std::array<std::vector<uchar>, 2> stretched{std::vector<uchar>(channels), std::vector<uchar>(channels)};
    std::array<int, 2> held{-1, -1};
    const auto row = [&](int wanted, int other) -> const uchar * {
        for (std::size_t k = 0; k < 2; ++k)
            if (held[k] == wanted)
                return stretched[k].data();
        const std::size_t k = held[0] == other ? 1 : 0;
        const auto *from = reinterpret_cast<const quint32 *>(small.constScanLine(wanted));
        auto *to = reinterpret_cast<quint32 *>(stretched[k].data());
        for (const Tap &t : across) {
            // Two channels at a time, 16 bits apart: neither product reaches the next.
            const quint32 a = from[t.first], b = from[t.second], second = t.weight, first = 256 - second;
            const quint32 redBlue = (((a & 0xff00ff) * first + (b & 0xff00ff) * second + 0x800080) >> 8) & 0xff00ff;
            const quint32 alphaGreen = (((a >> 8) & 0xff00ff) * first + ((b >> 8) & 0xff00ff) * second + 0x800080) & 0xff00ff00;
            *to++ = redBlue | alphaGreen;
        }
        held[k] = wanted;
        return stretched[k].data();
    };
    uchar *const bits = frame.bits();
    for (int y = 0; y < frame.height(); ++y) {
        const Tap &t = down[std::size_t(y)];
        const uchar *a = row(t.first, t.second), *b = row(t.second, t.first);
        const auto second = quint16(t.weight), first = quint16(256 - t.weight);
        uchar *to = bits + std::ptrdiff_t(y) * frame.bytesPerLine();
        for (std::size_t i = 0; i < channels; ++i)
            to[i] = uchar(quint16(a[i] * first + b[i] * second + 128) >> 8);
    }
}

} // namespace

double timeNow()
{
    // 2001-01-01T00:00:00Z in Unix milliseconds.
    constexpr qint64 epoch2001 = 978307200000;
    return double(QDateTime::currentMSecsSinceEpoch() - epoch2001) / 1000.0;
}

void drawMarmolOneByOne(QImage &frame, double t)
{
    marmolPixels(frame, t, false);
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
    if (frame.format() == QImage::Format_RGB32 && (style == Wallpaper::ondas || style == Wallpaper::marmol)) {
        if (style == Wallpaper::ondas)
            ondasPixels(frame, t);
        else
            marmolPixels(frame, t);
        return;
    }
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
    smoothUp(scratch, frame);
}

} // namespace velta::WallpaperRenderer
