// The marble style: sixteen lines bent by four swirls, with the painter for the stills
// and straight into a frame's pixels for the live wallpaper.

#include "wallpapers/wallpaper_paint.h"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace velta::WallpaperRenderer {

namespace {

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

} // namespace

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

// "marmol" straight into an image's pixels. A line stroked with round caps and joins is
// every point within half its width of the line, so a pixel's cover is read from its
// distance to the line. That distance is the distance to a segment's line where the
// pixel is beside the segment, and otherwise the distance to the corner it is past, on
// the outside of a bend: each pixel is measured against the few pieces that can be
// nearest, not against every segment near it.
// The frame is drawn row by row, each row finished while it is in the cache: its
// background, then each line across it in turn, the line's cover gathered over the
// pieces' cuts through the row and laid on once, so nothing is laid twice.
void marmolPixels(QImage &frame, double t, bool inBlocks)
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

} // namespace velta::WallpaperRenderer
