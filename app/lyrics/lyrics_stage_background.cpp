// LyricsStageView's background: the artwork blurred into a backdrop, the colour blobs
// and their steps, made small on workers and scaled up where a frame draws.

#include "lyrics/lyrics_stage_view.h"

#include "design/banded_image.h"
#include "design/blur_replace.h"
#include "music/now_playing_store.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPointer>
#include <QRadialGradient>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velta {

namespace {

// The background is all blur: it is made at a quarter of the size and scaled up.
constexpr int backgroundScale = 4;
constexpr double referenceDate = 978307200; // 1 January 2001, in Unix seconds

// The backdrop from the artwork: filled into `size` (kept aspect, cropped), blurred
// about `radius` and made 1.4 times as saturated. Runs on a worker.
QImage makeBackdrop(const QImage &artwork, QSize size, double radius)
{
    if (artwork.isNull() || size.isEmpty())
        return {};
    QImage filled = artwork.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation)
                        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    filled = filled.copy((filled.width() - size.width()) / 2, (filled.height() - size.height()) / 2, size.width(),
                         size.height());
    QImage out = BlurReplace::blurred(BlurReplace::blurred(filled, radius), radius / 2);
    for (int y = 0; y < out.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb c = row[x];
            const double luma = 0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c);
            auto saturate = [&](int v) { return std::clamp(int(std::lround(luma + 1.4 * (v - luma))), 0, qAlpha(c)); };
            row[x] = qRgba(saturate(qRed(c)), saturate(qGreen(c)), saturate(qBlue(c)), qAlpha(c));
        }
    }
    return out;
}

} // namespace

void LyricsStageView::artworkChanged()
{
    // The store decodes each artwork once; only the stage's own sizes are made here.
    const QImage &image = m_store.artwork();
    if (image.cacheKey() == m_artworkKey)
        return;
    m_artworkKey = image.cacheKey();
    const quint64 generation = ++m_artworkGeneration;
    if (image.isNull()) {
        m_artwork = {};
        m_backdrop = {};
        m_artworkReady = true;
        return;
    }
    m_artworkReady = false;
    const int side = int(std::ceil(340 * devicePixelRatioF()));
    QSize backdropSize = (size().isEmpty() ? QSize(1440, 900) : size()) / backgroundScale;
    // Scaling and blurring a large image takes far longer than a frame.
    QThreadPool::globalInstance()->start([self = QPointer(this), image, generation, side, backdropSize] {
        QImage artwork = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        QImage backdrop = makeBackdrop(image, backdropSize, 90.0 / backgroundScale);
        QMetaObject::invokeMethod(
            qApp, [self, generation, artwork = std::move(artwork), backdrop = std::move(backdrop)]() mutable {
                // A newer artwork's result wins; this one is dropped.
                if (!self || self->m_artworkGeneration != generation)
                    return;
                self->m_artwork = std::move(artwork);
                self->m_backdrop = std::move(backdrop);
                self->m_artworkReady = true;
                self->update();
            },
            Qt::QueuedConnection);
    });
}

std::array<LyricsStageView::Blob, 3> LyricsStageView::blobs(QSizeF size, const QList<QColor> &palette, double T)
{
    const double W = size.width();
    const double H = size.height();
    std::array<Blob, 3> out;
    for (int i = 0; i < 3; ++i) {
        const double x = std::cos(2.1 * i + T) * W * 0.24;
        const double y = std::sin(1.7 * i + 1.3 * T) * H * 0.24;
        out[std::size_t(i)] = {QPointF(W / 2 + x, H / 2 + y), std::min(0.55 * W, H),
                               palette.isEmpty() ? QColor(Qt::white) : palette[i % palette.size()]};
    }
    return out;
}

double LyricsStageView::blobTime(const QDateTime &at)
{
    return (double(at.toMSecsSinceEpoch()) / 1000.0 - referenceDate) / 9.0;
}

QImage LyricsStageView::backgroundLayer(QSize size, double T, bool withBlobs, const QImage &backdrop,
                                        const QList<QColor> &palette)
{
    const QSize small(std::max(1, size.width() / backgroundScale), std::max(1, size.height() / backgroundScale));
    QImage layer(small, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::black);
    QPainter p(&layer);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!backdrop.isNull()) {
        p.setOpacity(0.65);
        p.drawImage(QRectF(QPointF(0, 0), QSizeF(small)), backdrop);
    }
    if (withBlobs) {
        // A disc blurred by 150 points, as a radial fall-off from its centre.
        const double blur = 150.0 / backgroundScale;
        p.setOpacity(0.5);
        p.setPen(Qt::NoPen);
        for (const Blob &b : blobs(QSizeF(small), palette, T)) {
            const double r = b.diameter / 2;
            const double outer = r + blur;
            QRadialGradient g(b.centre, outer);
            QColor c = b.colour;
            g.setColorAt(0, c);
            c.setAlphaF(0.85f);
            g.setColorAt(std::max(0.0, (r - blur) / outer), c);
            c.setAlphaF(0.5f);
            g.setColorAt(r / outer, c);
            c.setAlphaF(0);
            g.setColorAt(1, c);
            p.setBrush(g);
            p.drawEllipse(b.centre, outer, outer);
        }
    }
    p.setOpacity(1);
    p.fillRect(layer.rect(), QColor(0, 0, 0, int(std::lround(0.32 * 255))));
    p.end();
    return layer;
}

double LyricsStageView::backgroundTime(const QDateTime &wall)
{
    // Moving, the blobs step a few times a second: a step moves them a few pixels of a
    // blur 150 points wide, which reads as the same slow drift as moving every frame.
    if (blobsMoving()) {
        const double step = blobStepSeconds / 9.0;
        m_frozenBlobTime = std::floor(blobTime(wall) / step) * step;
    }
    return m_frozenBlobTime;
}

QString LyricsStageView::backgroundKey(double T) const
{
    // Each frame asks for this step's key and the next's: spelt out only when new.
    const QList<QColor> &palette = m_store.palette();
    for (const NamedBackground &named : m_backgroundNames)
        if (!named.key.isEmpty() && named.T == T && named.size == size() && named.backdrop == m_backdrop.cacheKey()
            && named.palette == palette)
            return named.key;
    QString key = QStringLiteral("background:%1x%2:%3:%4")
                      .arg(width())
                      .arg(height())
                      .arg(T, 0, 'g', 17)
                      .arg(m_backdrop.cacheKey());
    for (const QColor &c : palette)
        key += u':' + QString::number(c.rgba());
    m_backgroundNames[m_nextBackgroundName] = {size(), T, m_backdrop.cacheKey(), palette, key};
    m_nextBackgroundName = (m_nextBackgroundName + 1) % m_backgroundNames.size();
    return key;
}

StagePictures::Make LyricsStageView::backgroundMaker(double T) const
{
    // Made small on a worker; each frame scales up only the part of it it draws (see
    // drawBackground()). A step made at the screen's size would be written whole on the
    // worker and copied whole again into the window.
    return [size = size(), T, backdrop = m_backdrop, palette = m_store.palette()] {
        return StagePictures::Picture{backgroundLayer(size, T, true, backdrop, palette), {}, {}};
    };
}

bool LyricsStageView::refreshBackground(const QDateTime &wall)
{
    if (size().isEmpty())
        return false;
    const double T = backgroundTime(wall);
    const QString key = backgroundKey(T);
    bool changed = false;
    if (key != m_backgroundKey) {
        if (std::optional<StagePictures::Picture> made = m_pictures.take(key, backgroundMaker(T))) {
            m_background = std::move(made->image);
            m_backgroundSize = size();
            m_backgroundKey = key;
            // What is left is of earlier steps, sizes or colours.
            m_pictures.forget(QStringLiteral("background:"));
            changed = true;
        }
    }
    // The next step is made ahead, so it is ready when its time comes.
    if (blobsMoving()) {
        const double next = T + blobStepSeconds / 9.0;
        m_pictures.find(backgroundKey(next), backgroundMaker(next));
    }
    return changed;
}

void LyricsStageView::drawBackground(QPainter &p, const QDateTime &wall, const QRect &dirty)
{
    // A new step is taken by a frame that draws it all (frameArea() asks for one), never
    // by a part of the view drawn.
    if ((dirty == rect() || m_backgroundSize != size()) && refreshBackground(wall) && dirty != rect())
        update();
    // Until the first comes (or the first at a new size), black, with the last one as far
    // as it reaches.
    if (m_backgroundSize != size())
        p.fillRect(dirty, Qt::black);
    if (m_background.isNull())
        return;
    // The small layer scaled up to the size it was made for, only where the frame draws:
    // clipped, so every pixel comes out as the whole would draw it.
    const QRect area = dirty.intersected(QRect(QPoint(0, 0), m_backgroundSize));
    if (area.isEmpty())
        return;
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setClipRect(area, Qt::IntersectClip);
    drawImageInBands(p, QRectF(QPointF(0, 0), QSizeF(m_backgroundSize)), m_background, QRectF(m_background.rect()));
    p.restore();
}

} // namespace velta
