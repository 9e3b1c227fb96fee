#include "portal/arrival_layers.h"

#include <QImage>
#include <QPainter>
#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <array>
#include <map>
#include <numbers>
#include <optional>
#include <cmath>

namespace velta::ArrivalLayers {

namespace {

// Points per layer pixel: about four layer pixels of blur, never finer than half a point.
double layerScale(double radius)
{
    return std::clamp(4.0 / std::max(radius, 0.001), 0.08, 0.5);
}

// One box pass of the given radius along every row of `pixels` (w × h, `stride` words a
// row), every channel, reading from and writing to plain memory.
// A sum over the window as its mean, rounded: multiplied by the window's reciprocal in
// 16-bit fixed point rather than divided, four times a pixel.
inline quint32 meanOf(int sum, quint32 reciprocal)
{
    return (quint32(sum) * reciprocal + 0x8000) >> 16;
}

void boxRows(quint32 *pixels, int w, int h, qsizetype stride, int radius, std::vector<quint32> &line)
{
    const quint32 reciprocal = 65536 / quint32(2 * radius + 1);
    line.resize(std::size_t(w));
    for (int y = 0; y < h; ++y) {
        quint32 *row = pixels + y * stride;
        std::copy(row, row + w, line.begin());
        int sums[4] = {0, 0, 0, 0};
        auto add = [&](int i, int sign) {
            if (i < 0 || i >= w)
                return;
            const quint32 p = line[std::size_t(i)];
            sums[0] += sign * int(p & 0xff);
            sums[1] += sign * int((p >> 8) & 0xff);
            sums[2] += sign * int((p >> 16) & 0xff);
            sums[3] += sign * int(p >> 24);
        };
        for (int i = -radius; i <= radius; ++i)
            add(i, 1);
        for (int i = 0; i < w; ++i) {
            row[i] = meanOf(sums[0], reciprocal) | meanOf(sums[1], reciprocal) << 8 | meanOf(sums[2], reciprocal) << 16
                | meanOf(sums[3], reciprocal) << 24;
            add(i - radius, -1);
            add(i + radius + 1, 1);
        }
    }
}

// The same down the columns, a whole row of running sums at a time so memory is read in order.
void boxColumns(quint32 *pixels, int w, int h, qsizetype stride, int radius, std::vector<int> &sums,
                std::vector<quint32> &copy)
{
    const quint32 reciprocal = 65536 / quint32(2 * radius + 1);
    sums.assign(std::size_t(4 * w), 0);
    copy.assign(pixels, pixels + (h - 1) * stride + w);
    auto add = [&](int y, int sign) {
        if (y < 0 || y >= h)
            return;
        const quint32 *row = copy.data() + y * stride;
        int *s = sums.data();
        for (int x = 0; x < w; ++x, s += 4) {
            const quint32 p = row[x];
            s[0] += sign * int(p & 0xff);
            s[1] += sign * int((p >> 8) & 0xff);
            s[2] += sign * int((p >> 16) & 0xff);
            s[3] += sign * int(p >> 24);
        }
    };
    for (int y = -radius; y <= radius; ++y)
        add(y, 1);
    for (int y = 0; y < h; ++y) {
        quint32 *row = pixels + y * stride;
        const int *s = sums.data();
        for (int x = 0; x < w; ++x, s += 4)
            row[x] = meanOf(s[0], reciprocal) | meanOf(s[1], reciprocal) << 8 | meanOf(s[2], reciprocal) << 16
                | meanOf(s[3], reciprocal) << 24;
        add(y - radius, -1);
        add(y + radius + 1, 1);
    }
}

struct Layer {
    QRectF area;
    double scale;
    QImage image;
};

// What of `area` can show on the painter's device, with room for a blur of `radius`
// to spread in from beyond its edges: lava and sparks fly far off the screen.
QRectF shown(const QPainter &painter, const QRectF &area, double radius)
{
    if (!painter.device())
        return area;
    const QPaintDevice *target = painter.device();
    const QRectF device = painter.worldTransform().inverted().mapRect(
        QRectF(0, 0, target->width(), target->height()));
    return area.intersected(device.adjusted(-2 * radius, -2 * radius, 2 * radius, 2 * radius));
}

Layer makeLayer(QRectF area, double radius)
{
    const double scale = layerScale(radius);
    // Room for the blur to spread beyond what is drawn.
    area = area.adjusted(-2 * radius, -2 * radius, 2 * radius, 2 * radius);
    const QSize pixels(std::max(1, int(std::ceil(area.width() * scale))), std::max(1, int(std::ceil(area.height() * scale))));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return {area, scale, std::move(image)};
}

void beginLayer(QPainter &layer, const Layer &l)
{
    layer.setRenderHint(QPainter::Antialiasing);
    layer.setPen(Qt::NoPen);
    layer.scale(l.scale, l.scale);
    layer.translate(-l.area.topLeft());
}

void composite(QPainter &painter, const Layer &l, QPointF offset = {})
{
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(l.area.translated(offset), l.image);
    painter.restore();
}

// The layer laid on like composite(), but only over the tiles of it that hold something:
// a soft layer is scaled up to its whole area, and lava or a rainbow leave most of that
// clear. Each run of tiles is drawn through a clip with whole-pixel edges shared with its
// neighbours, so the smooth scaling reads across tiles as one image and leaves no seams.
constexpr int sparseTile = 8; // layer pixels a side

// The tiles of a w × h layer, row by row.
struct Tiles {
    int columns = 0, rows = 0;
    std::vector<char> marks;
    Tiles(int w, int h)
        : columns((w + sparseTile - 1) / sparseTile)
        , rows((h + sparseTile - 1) / sparseTile)
        , marks(std::size_t(columns * rows), 0)
    {
    }
    char &at(int column, int row) { return marks[std::size_t(row * columns + column)]; }
    // Marks the tiles that pixels x0..x1, y0..y1 (inclusive, clamped) fall in.
    void mark(int x0, int y0, int x1, int y1)
    {
        const int c0 = std::clamp(x0, 0, columns * sparseTile - 1) / sparseTile,
                  c1 = std::clamp(x1, 0, columns * sparseTile - 1) / sparseTile;
        const int r0 = std::clamp(y0, 0, rows * sparseTile - 1) / sparseTile,
                  r1 = std::clamp(y1, 0, rows * sparseTile - 1) / sparseTile;
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c)
                at(c, r) = 1;
    }
};

// The layer laid on like composite(), but only over the tiles of it that hold something:
// a soft layer is scaled up to its whole area, and lava or a rainbow leave most of that
// clear. Each run of tiles is drawn through a clip with whole-pixel edges shared with its
// neighbours, so the smooth scaling reads across tiles as one image and leaves no seams.
// Only the `candidates` tiles are looked at, when given: nothing lies outside them.
void compositeSparse(QPainter &painter, const Layer &l, const Tiles *candidates = nullptr)
{
    const QTransform world = painter.worldTransform();
    const int w = l.image.width(), h = l.image.height();
    Tiles used(w, h);
    const int columns = used.columns, rows = used.rows;
    if (world.type() > QTransform::TxTranslate || columns * rows < 4) {
        composite(painter, l);
        return;
    }
    // A tile is needed when a pixel within one pixel of it is not clear: the smooth
    // scaling reaches that far.
    for (int ty = 0; ty < rows; ++ty) {
        for (int tx = 0; tx < columns; ++tx) {
            if (candidates && !candidates->marks[std::size_t(ty * columns + tx)])
                continue;
            const int xEnd = std::min(w, (tx + 1) * sparseTile), yEnd = std::min(h, (ty + 1) * sparseTile);
            for (int y = ty * sparseTile; y < yEnd; ++y) {
                const auto *row = reinterpret_cast<const QRgb *>(l.image.constScanLine(y));
                for (int x = tx * sparseTile; x < xEnd; ++x) {
                    if (row[x] != 0)
                        used.mark(x - 1, y - 1, x + 1, y + 1);
                }
            }
        }
    }
    const auto &tiles = used.marks;
    const QRectF area = l.area.translated(world.dx(), world.dy());
    const double step = sparseTile / l.scale;
    auto edgeX = [&](int i) { return int(std::lround(i == columns ? area.right() : area.left() + i * step)); };
    auto edgeY = [&](int i) { return int(std::lround(i == rows ? area.bottom() : area.top() + i * step)); };
    painter.save();
    painter.resetTransform();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int ty = 0; ty < rows; ++ty) {
        for (int tx = 0; tx < columns;) {
            if (!tiles[std::size_t(ty * columns + tx)]) {
                ++tx;
                continue;
            }
            int end = tx;
            while (end < columns && tiles[std::size_t(ty * columns + end)])
                ++end;
            const QRect clip(QPoint(edgeX(tx), edgeY(ty)), QPoint(edgeX(end) - 1, edgeY(ty + 1) - 1));
            if (!clip.isEmpty()) {
                painter.setClipRect(clip);
                painter.drawImage(area, l.image);
            }
            tx = end;
        }
    }
    painter.restore();
}

// A disc blurred as the liquid layers blur their blobs, at a layer's own resolution, made
// once for each blur and each of a ladder of radii 6 % apart: a blob is drawn as the
// nearest, scaled to its radius, which no eye tells from the disc blurred on its own.
struct DiscSprite {
    QImage image;
    double radius = 0; // of the disc, in the image's pixels
};

constexpr double discBase = 0.25, discStep = 1.06;

std::map<std::pair<int, int>, DiscSprite> &discSprites()
{
    static std::map<std::pair<int, int>, DiscSprite> sprites;
    return sprites;
}

std::map<QString, QImage> &blurredSprites()
{
    static std::map<QString, QImage> sprites;
    return sprites;
}

const DiscSprite &discSprite(double sigma, double radius)
{
    const int rung = std::max(0, int(std::lround(std::log(std::max(radius, discBase) / discBase) / std::log(discStep))));
    const std::pair<int, int> key(int(std::lround(sigma * 64)), rung);
    auto &sprites = discSprites();
    auto found = sprites.find(key);
    if (found != sprites.end())
        return found->second;
    const double r = discBase * std::pow(discStep, rung);
    const double margin = std::ceil(3 * sigma + 2);
    const int side = int(std::ceil(2 * (r + margin)));
    DiscSprite sprite;
    sprite.image = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
    sprite.image.fill(Qt::transparent);
    sprite.radius = r;
    {
        QPainter p(&sprite.image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawEllipse(QPointF(side / 2.0, side / 2.0), r, r);
    }
    blurImage(sprite.image, sigma);
    return sprites.emplace(key, std::move(sprite)).first->second;
}

// Lays a disc of `radius` points at `centre` (in the layer's area) into the layer from its
// sprite blurred by `sigma` layer pixels, and marks the tiles it reaches.
void layDisc(QPainter &layer, const Layer &l, Tiles &reached, double sigma, QPointF centre, double radius)
{
    const double r = radius * l.scale;
    const DiscSprite &sprite = discSprite(sigma, r);
    const QPointF at = (centre - l.area.topLeft()) * l.scale;
    const double half = sprite.image.width() / 2.0 * r / sprite.radius;
    const QRectF placed(at.x() - half, at.y() - half, 2 * half, 2 * half);
    layer.drawImage(placed, sprite.image);
    reached.mark(int(std::floor(placed.left())) - 1, int(std::floor(placed.top())) - 1, int(std::ceil(placed.right())) + 1,
                 int(std::ceil(placed.bottom())) + 1);
}

} // namespace

QPolygonF ribbon(const std::vector<QPointF> &points, double halfWidth)
{
    QPolygonF outline;
    const std::size_t n = points.size();
    if (n < 2)
        return outline;
    constexpr int capSteps = 10;
    std::vector<QPointF> normals(n, QPointF(0, -1));
    QPointF last(0, -1);
    for (std::size_t i = 0; i < n; ++i) {
        const QPointF along = points[std::min(i + 1, n - 1)] - points[i == 0 ? 0 : i - 1];
        const double length = std::hypot(along.x(), along.y());
        if (length > 1e-6)
            last = QPointF(-along.y() / length, along.x() / length);
        normals[i] = last;
    }
    // A point with no direction of its own takes the first one found after it.
    for (std::size_t i = n; i-- > 1;) {
        if (normals[i - 1] == QPointF(0, -1) && normals[i] != QPointF(0, -1))
            normals[i - 1] = normals[i];
    }
    outline.reserve(qsizetype(2 * n + 2 * capSteps + 2));
    for (std::size_t i = 0; i < n; ++i)
        outline << points[i] + normals[i] * halfWidth;
    auto cap = [&](QPointF centre, QPointF from) {
        // Half a turn from `from` (a unit normal) around the centre, through the outside.
        for (int k = 1; k < capSteps; ++k) {
            const double a = std::numbers::pi * k / capSteps;
            const QPointF turned(from.x() * std::cos(a) + from.y() * std::sin(a), from.y() * std::cos(a) - from.x() * std::sin(a));
            outline << centre + turned * halfWidth;
        }
    };
    cap(points[n - 1], normals[n - 1]);
    for (std::size_t i = n; i-- > 0;)
        outline << points[i] - normals[i] * halfWidth;
    cap(points[0], -normals[0]);
    return outline;
}

bool startOnPaintThread(std::function<void()> draw)
{
    return QThreadPool::globalInstance()->tryStart(std::move(draw));
}

void blurImage(QImage &image, double sigma)
{
    if (sigma <= 0.2)
        return;
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Three boxes of width w have the variance of a Gaussian with 4σ² = w² − 1.
    const int radius = std::max(1, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
    quint32 *pixels = reinterpret_cast<quint32 *>(image.bits());
    const qsizetype stride = image.bytesPerLine() / 4;
    std::vector<quint32> line;
    std::vector<int> sums;
    std::vector<quint32> copy;
    for (int pass = 0; pass < 3; ++pass) {
        boxRows(pixels, image.width(), image.height(), stride, radius, line);
        boxColumns(pixels, image.width(), image.height(), stride, radius, sums, copy);
    }
}

void blurred(QPainter &painter, const QRectF &area, double radius, const std::function<void(QPainter &)> &draw)
{
    const QRectF visible = shown(painter, area, radius);
    if (visible.isEmpty())
        return;
    Layer l = makeLayer(visible, radius);
    {
        QPainter layer(&l.image);
        beginLayer(layer, l);
        draw(layer);
    }
    blurImage(l.image, radius * l.scale / 2);
    compositeSparse(painter, l);
}

void shadow(QPainter &painter, const QPainterPath &path, const QColor &colour, double radius, QPointF offset)
{
    if (colour.alpha() == 0 || path.isEmpty())
        return;
    const QRectF visible = shown(painter, path.boundingRect().translated(offset), radius).translated(-offset);
    if (visible.isEmpty())
        return;
    Layer l = makeLayer(visible, radius);
    {
        QPainter layer(&l.image);
        beginLayer(layer, l);
        layer.fillPath(path, colour);
    }
    blurImage(l.image, radius * l.scale / 2);
    composite(painter, l, offset);
}

namespace {

// The discs laid from their pre-blurred sprites into one layer over what of them shows, and
// the tiles they reach (the rest of the layer stays clear); nothing when none shows.
struct DiscLayer {
    Layer layer;
    Tiles reached;
};

std::optional<DiscLayer> discLayer(QPainter &painter, const std::vector<SoftDisc> &discs, double blur)
{
    QRectF bounds;
    for (const SoftDisc &disc : discs) {
        if (disc.opacity > 0 && disc.radius > 0)
            bounds |= QRectF(disc.centre.x() - disc.radius, disc.centre.y() - disc.radius, 2 * disc.radius, 2 * disc.radius);
    }
    bounds = shown(painter, bounds, blur);
    if (bounds.isEmpty())
        return std::nullopt;
    DiscLayer out{makeLayer(bounds, blur), Tiles(0, 0)};
    Layer &l = out.layer;
    out.reached = Tiles(l.image.width(), l.image.height());
    const double sigma = blur * l.scale / 2;
    // Blurring circles drawn together is, where they do not overlap, the sum of each one
    // blurred; where they do, laying them over each other keeps the sum within the layer's
    // range as the union of the circles does.
    {
        QPainter layer(&l.image);
        layer.setRenderHint(QPainter::SmoothPixmapTransform);
        for (const SoftDisc &disc : discs) {
            if (disc.opacity <= 0 || disc.radius <= 0)
                continue;
            layer.setOpacity(std::min(disc.opacity, 1.0));
            layDisc(layer, l, out.reached, sigma, disc.centre, disc.radius);
        }
    }
    return out;
}

} // namespace

void softDiscs(QPainter &painter, const std::vector<SoftDisc> &discs, const QColor &colour, double blur)
{
    std::optional<DiscLayer> d = discLayer(painter, discs, blur);
    if (!d)
        return;
    {
        // One colour throughout: the discs are laid as coverage, then coloured at once.
        QPainter layer(&d->layer.image);
        layer.setCompositionMode(QPainter::CompositionMode_SourceIn);
        layer.fillRect(d->layer.image.rect(), colour);
    }
    compositeSparse(painter, d->layer, &d->reached);
}

void liquid(QPainter &painter, const std::vector<ArrivalFX::Blob> &blobs, const QColor &colour, double blur)
{
    std::vector<SoftDisc> discs;
    discs.reserve(blobs.size());
    for (const ArrivalFX::Blob &blob : blobs)
        discs.push_back({blob.centre, blob.radius, 1});
    std::optional<DiscLayer> d = discLayer(painter, discs, blur);
    if (!d)
        return;
    Layer &l = d->layer;
    Tiles &reached = d->reached;
    // The cut at half opacity, softened over a few percent so the upscaled edge stays smooth.
    const QRgb solid = colour.rgba();
    std::array<QRgb, 256> cut;
    for (int a = 0; a < 256; ++a) {
        const double cover = std::clamp((a / 255.0 - 0.45) / 0.1, 0.0, 1.0);
        const int alpha = int(std::lround(cover * qAlpha(solid)));
        cut[std::size_t(a)] = qPremultiply(qRgba(qRed(solid), qGreen(solid), qBlue(solid), alpha));
    }
    const int w = l.image.width(), h = l.image.height();
    for (int ty = 0; ty < reached.rows; ++ty) {
        for (int tx = 0; tx < reached.columns; ++tx) {
            if (!reached.at(tx, ty))
                continue;
            const int xEnd = std::min(w, (tx + 1) * sparseTile), yEnd = std::min(h, (ty + 1) * sparseTile);
            for (int y = ty * sparseTile; y < yEnd; ++y) {
                auto *row = reinterpret_cast<QRgb *>(l.image.scanLine(y));
                for (int x = tx * sparseTile; x < xEnd; ++x)
                    row[x] = cut[qAlpha(row[x])];
            }
        }
    }
    compositeSparse(painter, l, &reached);
}

void blurredOnce(QPainter &painter, const QRectF &area, double radius, const QString &key, double opacity,
                 const std::function<void(QPainter &)> &draw)
{
    if (opacity <= 0 || area.isEmpty())
        return;
    const double dpr = std::max(1.0, painter.device() ? painter.device()->devicePixelRatioF() : 1.0);
    const QString full = QStringLiteral("%1|%2,%3 %4x%5|%6|%7")
                             .arg(key)
                             .arg(area.x())
                             .arg(area.y())
                             .arg(area.width())
                             .arg(area.height())
                             .arg(radius)
                             .arg(dpr);
    auto &sprites = blurredSprites();
    auto found = sprites.find(full);
    if (found == sprites.end()) {
        Layer l = makeLayer(area, radius);
        {
            QPainter layer(&l.image);
            beginLayer(layer, l);
            draw(layer);
        }
        blurImage(l.image, radius * l.scale / 2);
        // Scaled up once here rather than in every frame, and cut to the area: what the
        // blur spreads beyond it is not wanted.
        QImage sprite((area.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
        sprite.setDevicePixelRatio(dpr);
        sprite.fill(Qt::transparent);
        {
            QPainter p(&sprite);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(l.area.translated(-area.topLeft()), l.image);
        }
        found = sprites.emplace(full, std::move(sprite)).first;
    }
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.setOpacity(painter.opacity() * std::min(opacity, 1.0));
    painter.drawImage(area.topLeft(), found->second);
    painter.restore();
}

void dropSprites()
{
    discSprites().clear();
    blurredSprites().clear();
}

} // namespace velta::ArrivalLayers
