#include "wallpapers/wallpaper_renderer.h"

#include <QDateTime>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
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

// A premultiplied colour over one opaque pixel: the colour plus what it lets through.
void blendOver(quint32 &pixel, quint32 over)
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

// "ondas" straight into an image's pixels. Its rings and glow depend on the distance from
// the centre alone, so they are laid over one another once per frame, as colours along a
// radius, and that radius is then swept over the background: the same picture as filling
// twenty-odd screen-sized rings, for a fraction of the work.
void ondasPixels(QImage &frame, double t)
{
    const double W = frame.width(), H = frame.height();
    {
        QPainter p(&frame);
        background(p, {W, H}, {0, 0}, {0, H}, {{0, pale}, {1, unit(0.88, 0.94, 1.0)}});
    }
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
    std::vector<Rgba> radius(static_cast<std::size_t>(samples));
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

    std::vector<quint32> table(static_cast<std::size_t>(samples));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Rgba &c = radius[i];
        table[i] = c.a > 0 ? premultiplied(c.r / c.a, c.g / c.a, c.b / c.a, c.a) : 0;
    }
    // The centre is halfway across, so each row is its own mirror image.
    const int width = frame.width(), height = frame.height(), halfWidth = (width + 1) / 2;
    std::vector<int> at(static_cast<std::size_t>(halfWidth));
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(frame.scanLine(y));
        const float dy = float(y + 0.5 - cy), dy2 = dy * dy, left = float(0.5 - cx);
        for (int x = 0; x < halfWidth; ++x) {
            const float dx = float(x) + left;
            at[std::size_t(x)] = int(std::sqrt(dx * dx + dy2) * float(perPixel));
        }
        for (int x = 0; x < halfWidth; ++x) {
            const quint32 over = table[std::size_t(at[std::size_t(x)])];
            if (over == 0)
                continue;
            blendOver(line[x], over);
            if (width - 1 - x != x)
                blendOver(line[width - 1 - x], over);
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

// The points of marble line i, bent by the four swirls.
std::array<QPointF, marmolPoints> marmolLine(int i, double W, double H, double t)
{
    const std::array<Swirl, 4> swirls{{{0.26 * W, 0.36 * H, 0.26 * W, 1},
                                       {0.70 * W, 0.58 * H, 0.30 * W, -1.3},
                                       {0.46 * W, 0.78 * H, 0.22 * W, 1.1},
                                       {0.86 * W, 0.22 * H, 0.20 * W, -0.8}}};
    const double tau = 0.25 * t;
    const double y0 = (0.04 + 0.92 * i / 15) * H;
    std::array<QPointF, marmolPoints> points;
    for (int j = 0; j < marmolPoints; ++j) {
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
        points[std::size_t(j)] = QPointF(x + dx, y + dy);
    }
    return points;
}

void marmolBackground(QPainter &p, double W, double H)
{
    background(p, {W, H}, {0, 0}, {0, H}, {{0, unit(0.97, 0.98, 1.0)}, {1, Qt::white}});
}

void marmol(QPainter &p, double W, double H, double t)
{
    marmolBackground(p, W, H);
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < marmolLines; ++i) {
        const auto points = marmolLine(i, W, H, t);
        QPen pen(withOpacity(marmolColours[std::size_t(i % 8)], 0.8), 0.02 * H, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        pen.setMiterLimit(10);
        p.setPen(pen);
        p.drawPolyline(points.data(), marmolPoints);
    }
}

// "marmol" straight into an image's pixels. A line stroked with round caps and joins is
// every point within half its width of the line, so a pixel's cover is read from its
// distance to the nearest segment; each line's cover is gathered before it is laid on,
// so where a line crosses itself it is not laid twice.
void marmolPixels(QImage &frame, double t)
{
    const double W = frame.width(), H = frame.height();
    {
        QPainter p(&frame);
        marmolBackground(p, W, H);
    }
    const float half = float(0.01 * H);
    const int width = frame.width(), height = frame.height();
    // Kept zeroed between lines and frames: each entry is cleared as it is laid on, which
    // is far cheaper than clearing a screen-wide band for every line.
    thread_local std::vector<float> cover;
    for (int i = 0; i < marmolLines; ++i) {
        const auto points = marmolLine(i, W, H, t);
        QRectF bounds = QPolygonF(QList<QPointF>(points.begin(), points.end())).boundingRect();
        bounds.adjust(-half - 1, -half - 1, half + 1, half + 1);
        const int left = std::max(0, int(std::floor(bounds.left()))), right = std::min(width - 1, int(std::ceil(bounds.right())));
        const int top = std::max(0, int(std::floor(bounds.top()))), bottom = std::min(height - 1, int(std::ceil(bounds.bottom())));
        if (left > right || top > bottom)
            continue;
        const int across = right - left + 1;
        if (const std::size_t needed = std::size_t(across) * std::size_t(bottom - top + 1); cover.size() < needed)
            cover.resize(needed, 0);
        for (int j = 0; j + 1 < marmolPoints; ++j) {
            const float ax = float(points[std::size_t(j)].x()), ay = float(points[std::size_t(j)].y());
            const float ex = float(points[std::size_t(j + 1)].x()) - ax, ey = float(points[std::size_t(j + 1)].y()) - ay;
            const float length2 = ex * ex + ey * ey;
            const float inverse = length2 > 0 ? 1 / length2 : 0;
            const int x0 = std::max(left, int(std::floor(std::min(ax, ax + ex) - half - 1)));
            const int x1 = std::min(right, int(std::ceil(std::max(ax, ax + ex) + half + 1)));
            const int y0 = std::max(top, int(std::floor(std::min(ay, ay + ey) - half - 1)));
            const int y1 = std::min(bottom, int(std::ceil(std::max(ay, ay + ey) + half + 1)));
            for (int y = y0; y <= y1; ++y) {
                float *row = cover.data() + std::size_t(y - top) * std::size_t(across) - left;
                const float py = float(y) + 0.5f - ay;
                for (int x = x0; x <= x1; ++x) {
                    const float px = float(x) + 0.5f - ax;
                    const float u = std::clamp((px * ex + py * ey) * inverse, 0.0f, 1.0f);
                    const float qx = px - u * ex, qy = py - u * ey;
                    // Edges antialiased over one pixel, as a filled shape's are.
                    row[x] = std::max(row[x], half + 0.5f - std::sqrt(qx * qx + qy * qy));
                }
            }
        }
        const QColor &colour = marmolColours[std::size_t(i % 8)];
        std::array<quint32, 256> shades;
        for (int k = 0; k < 256; ++k)
            shades[std::size_t(k)] = premultiplied(float(colour.redF()), float(colour.greenF()), float(colour.blueF()), 0.8f * float(k) / 255);
        for (int y = top; y <= bottom; ++y) {
            auto *line = reinterpret_cast<quint32 *>(frame.scanLine(y)) + left;
            float *row = cover.data() + std::size_t(y - top) * std::size_t(across);
            for (int x = 0; x < across; ++x) {
                if (row[x] > 0)
                    blendOver(line[x], shades[std::size_t(std::min(row[x], 1.0f) * 255 + 0.5f)]);
                row[x] = 0;
            }
        }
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
    QPainter p(&frame);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(frame.rect()), scratch);
}

} // namespace velta::WallpaperRenderer
