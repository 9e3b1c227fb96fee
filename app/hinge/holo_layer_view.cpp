#include "hinge/holo_layer_view.h"

#include "hinge/lid_projection.h"

#include <QPainter>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace velta {

namespace {

constexpr double kViewerDistance = 0.5;
constexpr double kEyeOffset = 0.06;
constexpr double kMaxApparentAngle = 34;
constexpr double kCornerRadius = 24;
// A frame is drawn in up to this many bands of rows at once.
constexpr int kMostBands = 4;

double radians(double degrees)
{
    return degrees * std::numbers::pi / 180;
}

QImage opaque(const QImage &image)
{
    return image.isNull() ? QImage() : image.convertToFormat(QImage::Format_RGB32);
}

quint32 weight(double w)
{
    return static_cast<quint32>(std::lround(std::clamp(w, 0.0, 1.0) * 256));
}

// 32-bit pixels are worked two channels at a time in 16-bit lanes (blue and red, green
// and alpha), four pixels at a time where the compiler has vectors; weights run 0 … 256.
using Pixels = std::uint32_t __attribute__((vector_size(16)));
using Lanes = std::uint16_t __attribute__((vector_size(16)));
constexpr std::uint32_t kLow = 0x00FF00FF;

inline quint32 scaled(quint32 p, quint32 w)
{
    return ((p & kLow) * w >> 8 & kLow) | ((p >> 8 & kLow) * w & ~kLow);
}

// `f` parts of b over a.
inline quint32 mixed(quint32 a, quint32 b, quint32 f)
{
    const quint32 g = 256 - f;
    return (((a & kLow) * g + (b & kLow) * f) >> 8 & kLow) | (((a >> 8 & kLow) * g + (b >> 8 & kLow) * f) & ~kLow);
}

// Weights are given in both halves of each lane.
inline Pixels mixed(Pixels a, Pixels b, Pixels g, Pixels f)
{
    const Lanes low = (Lanes)(a & kLow) * (Lanes)g + (Lanes)(b & kLow) * (Lanes)f;
    const Lanes high = (Lanes)(a >> 8 & kLow) * (Lanes)g + (Lanes)(b >> 8 & kLow) * (Lanes)f;
    return ((Pixels)low >> 8 & kLow) | ((Pixels)high & ~kLow);
}

inline Pixels loadPixels(const quint32 *from)
{
    Pixels result;
    std::memcpy(&result, from, sizeof result);
    return result;
}

inline void storePixels(quint32 *to, Pixels pixels)
{
    std::memcpy(to, &pixels, sizeof pixels);
}

// 16.16 fixed point.
constexpr int kOne = 1 << 16;

int fixedPoint(double value)
{
    return static_cast<int>(std::clamp(std::llround(value * kOne), -(1LL << 30), 1LL << 30));
}

// One row of `image` at the continuous row `y` (pixel centres at .5), blended from the two
// rows around it, into `out`, which gets one more pixel that repeats the last: sampling
// reads a pixel's right neighbour without checking.
void sampleRow(const QImage &image, double y, std::vector<quint32> &out)
{
    const int width = image.width();
    out.resize(static_cast<size_t>(width) + 1);
    const int at = std::clamp(fixedPoint(y - 0.5), 0, (image.height() - 1) * kOne);
    const int row = at >> 16;
    const quint32 f = static_cast<quint32>(at >> 8 & 0xFF);
    const auto *upper = reinterpret_cast<const quint32 *>(image.constScanLine(row));
    if (f == 0) {
        std::memcpy(out.data(), upper, static_cast<size_t>(width) * sizeof(quint32));
    } else {
        const auto *lower = reinterpret_cast<const quint32 *>(image.constScanLine(row + 1));
        const Pixels g4 = Pixels{} + ((256 - f) * 0x10001), f4 = Pixels{} + f * 0x10001;
        int x = 0;
        for (; x + 4 <= width; x += 4)
            storePixels(out.data() + x, mixed(loadPixels(upper + x), loadPixels(lower + x), g4, f4));
        for (; x < width; ++x)
            out[static_cast<size_t>(x)] = mixed(upper[x], lower[x], f);
    }
    out[static_cast<size_t>(width)] = out[static_cast<size_t>(width) - 1];
}

// Walks a row sampled by sampleRow(): frame pixel x's centre falls on `start` + x × `step`
// (16.16, in the row's pixels), clamped to the row.
struct RowWalk {
    const quint32 *row;
    qint64 start, step, last;

    qint64 position(int x) const { return start + static_cast<qint64>(x) * step; }
    quint32 at(int x) const
    {
        const int u = static_cast<int>(std::clamp<qint64>(position(x), 0, last));
        return mixed(row[u >> 16], row[(u >> 16) + 1], static_cast<quint32>(u >> 8 & 0xFF));
    }
    // The frame pixels [from, to) narrowed to those that need no clamping.
    void narrow(int &from, int &to) const
    {
        while (from < to && position(from) < 0)
            ++from;
        while (to > from && position(to - 1) > last)
            --to;
    }
};

// The pane's inside, four pixels at a time: the sharp picture and the blurs, each
// sampled linearly along the row and weighed. Both walks stay inside their rows here.
void quickFill(quint32 *out, int from, int to, const RowWalk &sharp, quint32 sharpWeight, const RowWalk &blur,
               quint32 blurWeight)
{
    const auto both = [](quint32 w) { return Pixels{} + w * 0x10001; };
    const Pixels sharpTotal = both(sharpWeight), blurTotal = both(blurWeight);
    const Lanes sharpScale = (Lanes)sharpTotal, blurScale = (Lanes)blurTotal;
    const int sharpStep = static_cast<int>(sharp.step), blurStep = static_cast<int>(blur.step);
    int u = static_cast<int>(sharp.position(from)), v = static_cast<int>(blur.position(from));
    int x = from;
    for (; x + 4 <= to; x += 4) {
        const Pixels us{static_cast<quint32>(u), static_cast<quint32>(u + sharpStep),
                        static_cast<quint32>(u + 2 * sharpStep), static_cast<quint32>(u + 3 * sharpStep)};
        const Pixels vs{static_cast<quint32>(v), static_cast<quint32>(v + blurStep),
                        static_cast<quint32>(v + 2 * blurStep), static_cast<quint32>(v + 3 * blurStep)};
        const Pixels sharpLeft{sharp.row[us[0] >> 16], sharp.row[us[1] >> 16], sharp.row[us[2] >> 16],
                               sharp.row[us[3] >> 16]};
        const Pixels sharpRight{sharp.row[(us[0] >> 16) + 1], sharp.row[(us[1] >> 16) + 1],
                                sharp.row[(us[2] >> 16) + 1], sharp.row[(us[3] >> 16) + 1]};
        const Pixels blurLeft{blur.row[vs[0] >> 16], blur.row[vs[1] >> 16], blur.row[vs[2] >> 16],
                              blur.row[vs[3] >> 16]};
        const Pixels blurRight{blur.row[(vs[0] >> 16) + 1], blur.row[(vs[1] >> 16) + 1], blur.row[(vs[2] >> 16) + 1],
                               blur.row[(vs[3] >> 16) + 1]};
        // Each picture's two neighbours share its weight by the position's fraction.
        const Pixels sharpF = (Pixels)(((Lanes)((us >> 8 & 0xFF) * 0x10001) * sharpScale) >> 8);
        const Pixels blurF = (Pixels)(((Lanes)((vs >> 8 & 0xFF) * 0x10001) * blurScale) >> 8);
        const Pixels sharpG = sharpTotal - sharpF, blurG = blurTotal - blurF;
        const Lanes low = (Lanes)(sharpLeft & kLow) * (Lanes)sharpG + (Lanes)(sharpRight & kLow) * (Lanes)sharpF
                        + (Lanes)(blurLeft & kLow) * (Lanes)blurG + (Lanes)(blurRight & kLow) * (Lanes)blurF;
        const Lanes high = (Lanes)(sharpLeft >> 8 & kLow) * (Lanes)sharpG
                         + (Lanes)(sharpRight >> 8 & kLow) * (Lanes)sharpF
                         + (Lanes)(blurLeft >> 8 & kLow) * (Lanes)blurG + (Lanes)(blurRight >> 8 & kLow) * (Lanes)blurF;
        storePixels(out + x, ((Pixels)low >> 8 & kLow) | ((Pixels)high & ~kLow) | 0xFF000000);
        u += 4 * sharpStep;
        v += 4 * blurStep;
    }
    for (; x < to; ++x)
        out[x] = (scaled(sharp.at(x), sharpWeight) + scaled(blur.at(x), blurWeight)) | 0xFF000000;
}

// How much of [from, to) lies in [low, high).
double overlap(double from, double to, double low, double high)
{
    return std::max(std::min(to, high) - std::max(from, low), 0.0);
}

// How far a rounded rectangle's side lies inside its bounding box at height y.
double cornerInset(double y, double top, double bottom, double radius)
{
    const double dy = y < top + radius ? top + radius - y : (y > bottom - radius ? y - (bottom - radius) : 0);
    if (dy <= 0)
        return 0;
    return radius - std::sqrt(std::max(radius * radius - dy * dy, 0.0));
}

} // namespace

HoloLayerView::Look HoloLayerView::look(QSizeF size, double fold, double restAngle, double screenHeight)
{
    const double width = size.width();
    const double height = size.height();
    const double folded = fold > 0 ? fold : 0; // negative and not-a-number alike
    const double blackFrom = std::max(restAngle - 15, 55.0);
    Look result;
    result.apparentAngle = kMaxApparentAngle * std::tanh(folded / kMaxApparentAngle);
    const auto edge = LidProjection{kViewerDistance, kEyeOffset, screenHeight}.topEdge(
        restAngle, restAngle - result.apparentAngle);

    // Keeps the bottom (hinge) edge in place and brings the top edge to `top` points up
    // from the bottom, `edge.width` of the width wide and centred, with foreshortening
    // in between. Worked out with y growing upwards, then turned to widget coordinates.
    const double x0 = (1 - edge.width) * width / 2;
    const double top = edge.height * height;
    const double k = (1 - edge.width) / edge.width;
    const QTransform upward(1, 0, 0, x0 * (1 + k) / height, top * (1 + k) / height, k / height, 0, 0, 1);
    const QTransform flip(1, 0, 0, 0, -1, 0, 0, height, 1);
    result.pane = flip * upward * flip;

    const double corner = std::min(std::sin(radians(result.apparentAngle)) / std::sin(radians(30)), 1.0);
    result.cornerRadius = kCornerRadius * corner;
    result.borderWidth = corner > 0.02 ? 1 : 0;
    result.sharpTopAlpha = std::max(1 - 1.6 * corner, 0.0);
    result.frostedTopAlpha = std::max(1 - 1.6 * std::max(corner - 0.35, 0.0), 0.0);

    const double shading = std::min(folded / 60, 1.0);
    result.shadeTop = 0.7 * shading;
    result.shadeMiddle = 0.12 * shading;
    result.backdropShade = static_cast<float>(0.5 * shading + 0.45);
    const double blackout = (folded - 45) / (blackFrom - 45);
    result.blackout = static_cast<float>(std::isnan(blackout) ? 0 : std::clamp(blackout, 0.0, 1.0));
    return result;
}

HoloLayerView::HoloLayerView(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void HoloLayerView::setImages(const QImage &sharp, const QImage &frosted, const QImage &deep)
{
    m_sharp = opaque(sharp);
    m_frosted = opaque(frosted);
    m_deep = opaque(deep);
    // Inside the pane the two blurs are mixed pixel for pixel.
    m_paneDeep = m_deep.isNull() || m_frosted.isNull() || m_deep.size() == m_frosted.size()
                     ? m_deep
                     : m_deep.scaled(m_frosted.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    m_frameDirty = true;
    QWidget::update();
}

void HoloLayerView::update(double fold, double restAngle, double screenHeight)
{
    if (width() <= 0 || height() <= 0)
        return;
    Look next = look(size(), fold, restAngle, screenHeight);
    // A lid held still repeats its state on every tick; the frame on screen stands.
    if (next == m_look)
        return;
    m_look = next;
    m_frameDirty = true;
    QWidget::update();
}

const QImage &HoloLayerView::frame()
{
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (m_frameDirty || m_frame.size() != pixels) {
        if (m_frame.size() != pixels)
            m_frame = QImage(pixels, QImage::Format_RGB32);
        m_frame.setDevicePixelRatio(ratio);
        // Drawn here, so a burst of updates costs one frame per frame shown.
        render();
    }
    return m_frame;
}

void HoloLayerView::paintFrame(QPainter &painter)
{
    painter.drawImage(QPointF(0, 0), frame());
}

void HoloLayerView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintFrame(painter);
}

// The layers, composited row by row straight into the frame. The pane turns about the
// hinge, a horizontal line, so every row of the frame shows one row of the pane (a
// fractional one, blended from its two neighbours) stretched evenly across the row, and
// the masks and the shade, which vary only from top to bottom, are one set of weights
// per row. The blurred copies are sampled at their own small size.
void HoloLayerView::render()
{
    m_frameDirty = false;
    const int frameWidth = m_frame.width();
    const int frameHeight = m_frame.height();
    if (m_frame.isNull())
        return;
    const double keep = 1 - m_look.blackout; // what the blackout lets through
    if (keep <= 0 || m_deep.isNull()) {
        // Without pictures the layers show only their black backgrounds.
        m_frame.fill(Qt::black);
        return;
    }
    const double width = this->width();
    const double height = this->height();
    const double ratio = m_frame.devicePixelRatio();
    const bool hasPane = !m_sharp.isNull() && !m_frosted.isNull();

    const quint32 backWeight = weight((1 - m_look.backdropShade) * keep);
    const quint32 white = scaled(0xFFFFFFFF, weight(keep));
    const double border = m_look.borderWidth;
    const double radius = std::min({m_look.cornerRadius, width / 2, height / 2});
    const double innerRadius = std::max(radius - border, 0.0);

    // Frame pixels (device) to the pane's own coordinates (the view's, unprojected). The
    // pane's foreshortening runs along y only, so the inverse's divisor and the pane's y
    // depend on the frame row alone.
    bool invertible = false;
    const QTransform toPane = QTransform::fromScale(1 / ratio, 1 / ratio) * m_look.pane.inverted(&invertible);
    const auto paneY = [&](double y) { return (toPane.m22() * y + toPane.m32()) / (toPane.m23() * y + toPane.m33()); };
    const double paneTop = m_look.pane.map(QPointF(0, 0)).y() * ratio;
    const double paneBottom = m_look.pane.map(QPointF(0, height)).y() * ratio;

    const int quarterWidth = m_deep.width();
    // The backdrop fills the frame: its pixel centres in the strong blur's pixels.
    const double backStep = quarterWidth / static_cast<double>(frameWidth);
    const RowWalk backWalk{nullptr, fixedPoint(backStep / 2 - 0.5), fixedPoint(backStep), (quarterWidth - 1) * qint64(kOne)};

    // Rows are independent: bands of them are drawn side by side on the thread pool.
    uchar *const bits = m_frame.bits();
    const qsizetype stride = m_frame.bytesPerLine();
    const auto drawRows = [&](int first, int last) {
        std::vector<quint32> sharpRow, blurRow, deepRow, backRow;
        for (int y = first; y < last; ++y) {
            auto *out = reinterpret_cast<quint32 *>(bits + y * stride);
            const double centre = y + 0.5;
            sampleRow(m_deep, centre * m_deep.height() / frameHeight, backRow);
            const RowWalk back{backRow.data(), backWalk.start, backWalk.step, backWalk.last};
            const auto backdrop = [&](int x) { return scaled(back.at(x), backWeight); };

            // The share of this row the pane covers from top to bottom.
            const double rowCover = hasPane && invertible ? overlap(y, y + 1, paneTop, paneBottom) : 0;
            const double divisor = toPane.m23() * centre + toPane.m33();
            if (rowCover <= 0 || !(divisor > 0)) {
                for (int x = 0; x < frameWidth; ++x)
                    out[x] = backdrop(x) | 0xFF000000;
                continue;
            }
            const double py = std::clamp(paneY(centre), 0.0, height);
            // Pane x at frame x: origin + x × step (continuous coordinates).
            const double origin = (toPane.m21() * centre + toPane.m31()) / divisor;
            const double step = toPane.m11() / divisor;
            const auto frameX = [&](double paneX) { return (paneX - origin) / step; };

            // The rounded outline's and the border's inner edge's extent on this row.
            const double inset = cornerInset(py, 0, height, radius);
            const double left = frameX(inset);
            const double right = frameX(width - inset);
            double innerLeft = left, innerRight = right, edgeCover = 0;
            if (border > 0) {
                const double top = paneY(y), bottom = paneY(y + 1);
                edgeCover = std::clamp((overlap(top, bottom, 0, border) + overlap(top, bottom, height - border, height))
                                           / std::max(bottom - top, 1e-9),
                                       0.0, 1.0);
                if (py > border && py < height - border) {
                    const double innerInset = border + cornerInset(py, border, height - border, innerRadius);
                    innerLeft = frameX(innerInset);
                    innerRight = frameX(width - innerInset);
                } else {
                    innerLeft = innerRight = (left + right) / 2;
                }
            }

            // Mask and shade weights at this height of the pane.
            const double t = py / height; // 0 at the top edge, 1 at the hinge
            const double sharpAlpha = m_look.sharpTopAlpha + (1 - m_look.sharpTopAlpha) * t;
            const double frostedAlpha = m_look.frostedTopAlpha + (1 - m_look.frostedTopAlpha) * t;
            const double shade = t < 0.5 ? m_look.shadeTop + (m_look.shadeMiddle - m_look.shadeTop) * (t / 0.5)
                                         : m_look.shadeMiddle * (1 - (t - 0.5) / 0.5);
            const double lit = (1 - shade) * keep;
            const quint32 total = weight(lit);
            const quint32 sharpWeight = std::min(weight(sharpAlpha * lit), total);
            const quint32 frostedWeight = std::min(weight(frostedAlpha * (1 - sharpAlpha) * lit), total - sharpWeight);
            const quint32 deepWeight = total - sharpWeight - frostedWeight;

            const double sharpScale = m_sharp.width() / width;
            sampleRow(m_sharp, py * m_sharp.height() / height, sharpRow);
            const RowWalk sharp{sharpRow.data(), fixedPoint((origin + step / 2) * sharpScale - 0.5),
                                fixedPoint(step * sharpScale), (m_sharp.width() - 1) * qint64(kOne)};
            // The two blurs mixed in one row at their own size; it weighs blurWeight.
            const quint32 blurWeight = frostedWeight + deepWeight;
            const double blurScale = m_frosted.width() / width;
            const double blurY = py * m_frosted.height() / height;
            sampleRow(m_frosted, blurY, blurRow);
            if (deepWeight > 0) {
                sampleRow(m_paneDeep, blurY, deepRow);
                const quint32 deepShare = (deepWeight * 256 + blurWeight / 2) / blurWeight;
                for (size_t i = 0; i < blurRow.size(); ++i)
                    blurRow[i] = mixed(blurRow[i], deepRow[i], deepShare);
            }
            const RowWalk blur{blurRow.data(), fixedPoint((origin + step / 2) * blurScale - 0.5),
                               fixedPoint(step * blurScale), (m_frosted.width() - 1) * qint64(kOne)};
            const auto pane = [&](int x) { return scaled(sharp.at(x), sharpWeight) + scaled(blur.at(x), blurWeight); };

            const int spanStart = std::clamp(static_cast<int>(std::floor(left)), 0, frameWidth);
            const int spanEnd = std::clamp(static_cast<int>(std::ceil(right)), spanStart, frameWidth);
            // Pixels wholly inside the pane and clear of its border take the quick path.
            int clearStart = spanEnd, clearEnd = spanEnd;
            if (rowCover >= 1 && edgeCover <= 0) {
                clearStart = std::clamp(static_cast<int>(std::ceil(std::max(left, innerLeft))), spanStart, spanEnd);
                clearEnd = std::clamp(static_cast<int>(std::floor(std::min(right, innerRight))), clearStart, spanEnd);
            }
            int quickStart = clearStart, quickEnd = clearEnd;
            sharp.narrow(quickStart, quickEnd);
            blur.narrow(quickStart, quickEnd);
            const auto edgePixel = [&](int x) {
                const double cover = rowCover * overlap(x, x + 1, left, right);
                const quint32 coverWeight = weight(cover);
                quint32 pixel = scaled(pane(x), coverWeight) + scaled(backdrop(x), 256 - coverWeight);
                if (border > 0) {
                    const double side = innerLeft < innerRight
                                            ? overlap(x, x + 1, left, innerLeft) + overlap(x, x + 1, innerRight, right)
                                            : 1;
                    pixel = mixed(pixel, white, weight(0.16 * std::max(edgeCover, std::min(side, 1.0)) * cover));
                }
                return pixel | 0xFF000000;
            };

            for (int x = 0; x < spanStart; ++x)
                out[x] = backdrop(x) | 0xFF000000;
            for (int x = spanStart; x < quickStart; ++x)
                out[x] = x < clearStart ? edgePixel(x) : (pane(x) | 0xFF000000);
            quickFill(out, quickStart, quickEnd, sharp, sharpWeight, blur, blurWeight);
            for (int x = quickEnd; x < spanEnd; ++x)
                out[x] = x >= clearEnd ? edgePixel(x) : (pane(x) | 0xFF000000);
            for (int x = spanEnd; x < frameWidth; ++x)
                out[x] = backdrop(x) | 0xFF000000;
        }
    };
    const int bandCount = std::clamp(QThread::idealThreadCount(), 1, kMostBands);
    std::vector<std::pair<int, int>> bands;
    for (int band = 0; band < bandCount; ++band)
        bands.emplace_back(frameHeight * band / bandCount, frameHeight * (band + 1) / bandCount);
    QtConcurrent::blockingMap(bands, [&](std::pair<int, int> &band) { drawRows(band.first, band.second); });
}

} // namespace velta
