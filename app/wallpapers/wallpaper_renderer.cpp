#include "wallpapers/wallpaper_renderer.h"

#include "wallpapers/wallpaper_paint.h"

#include <QDateTime>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <cmath>

namespace velta::WallpaperRenderer {

namespace {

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
