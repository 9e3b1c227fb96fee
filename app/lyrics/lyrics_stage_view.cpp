#include "lyrics/lyrics_stage_view.h"

#include "design/island_font.h"
#include "design/symbol.h"
#include "design/artwork_view.h"
#include "design/banded_image.h"
#include "design/blur_replace.h"
#include "design/pressable_button.h"
#include "design/progress_bar_view.h"
#include "design/symbol_button.h"
#include "music/now_playing_store.h"
#include "platform/frame_clock.h"
#include "shell/preferences.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QLocale>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRadialGradient>
#include <QTextLayout>
#include <QThreadPool>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace velta {

namespace {

constexpr double columnSpacing = 16;
constexpr double textSpacing = 3;
constexpr double titlePx = 17;
constexpr double artistPx = 15;
constexpr double buttonSpacing = 36;
constexpr double frameRate = 30;
// The background is all blur: it is made at a quarter of the size and scaled up.
constexpr int backgroundScale = 4;
constexpr double referenceDate = 978307200; // 1 January 2001, in Unix seconds
const QString gapText = QStringLiteral("• • •");
constexpr int sungMargin = 4;
// Room around the clock for the time's shadow.
constexpr int clockMargin = 40;
// The smallest rectangle outside which `image` (premultiplied) is wholly transparent.
QRect coveredArea(const QImage &image)
{
    int top = image.height(), bottom = -1, left = image.width(), right = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (row[x] == 0)
                continue;
            top = std::min(top, y);
            bottom = y;
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    return bottom < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}
// Rows per fill on the main thread: Qt's raster engine hands a fill of more (counting the
// spans of edges) to its global pool, waking its threads for a few microseconds' work.
constexpr double fillBand = 30;

QSize stageButtonFrame(double size)
{
    return {int(std::lround(1.6 * size)), int(std::lround(1.4 * size))};
}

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

double LyricsStageView::Motion::value(ContinuousClock::time_point now) const
{
    // Settled, it rests on its target: frames drawn after it stops moving all look alike.
    if (!start || !moving(now))
        return target;
    return spring.evaluate(from, velocity, target, std::max(0.0, seconds(now - *start))).value;
}

double LyricsStageView::Motion::speed(ContinuousClock::time_point now) const
{
    if (!start)
        return 0;
    return spring.evaluate(from, velocity, target, std::max(0.0, seconds(now - *start))).velocity;
}

bool LyricsStageView::Motion::moving(ContinuousClock::time_point now) const
{
    if (!start)
        return false;
    const double scale = std::max(1.0, std::abs(target - from));
    return !Spring::isSettled(spring.evaluate(from, velocity, target, std::max(0.0, seconds(now - *start))), target,
                              1e-3 * scale);
}

void LyricsStageView::Motion::retarget(double to, ContinuousClock::time_point now, bool animate)
{
    if (!animate) {
        from = target = to;
        velocity = 0;
        start.reset();
        return;
    }
    const double v = value(now);
    velocity = speed(now);
    from = v;
    target = to;
    start = now;
}

LyricsStageView::LyricsStageView(NowPlayingStore &store, Preferences &prefs, std::function<void()> close,
                                 QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_prefs(prefs)
    , m_closeAction(std::move(close))
    , m_close(new PressableButton({}, this))
    , m_previous(new SymbolButton(QStringLiteral("backward.fill"), 20, stageButtonFrame(20), this))
    , m_playPause(new SymbolButton(QStringLiteral("play.fill"), 28, stageButtonFrame(28), this))
    , m_next(new SymbolButton(QStringLiteral("forward.fill"), 20, stageButtonFrame(20), this))
    , m_progress(new ProgressBarView(0, 0, [this](double s) { m_store.send(PlaybackCommand::seek(s)); }, this))
    , m_frozenBlobTime(blobTime(QDateTime::currentDateTimeUtc()))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(QStringLiteral("Letra"));

    m_close->setFixedSize(34, 34);
    m_close->setAccessibleName(QStringLiteral("Cerrar letra"));
    m_close->setDrawLabel([disc = std::make_shared<QImage>()](QPainter &p, const QRectF &box) {
        auto drawDisc = [&](QPainter &on, const QRectF &at) {
            on.setRenderHint(QPainter::Antialiasing);
            on.setPen(Qt::NoPen);
            on.setBrush(whiteAt(0.14));
            on.drawEllipse(at);
        };
        // The disc is copied from a picture made once: filled anew, its antialiased edges
        // make Qt split the fill across its pool at every whole frame of the stage. Pressed
        // (scaled) it is filled as it is.
        const QTransform world = p.worldTransform();
        const bool whole = world.type() <= QTransform::TxTranslate && world.dx() == std::round(world.dx())
            && world.dy() == std::round(world.dy()) && box.topLeft() == QPointF(box.toRect().topLeft());
        const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
        if (whole) {
            if (disc->deviceIndependentSize() != box.size() || disc->devicePixelRatio() != dpr) {
                *disc = QImage((box.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
                disc->setDevicePixelRatio(dpr);
                disc->fill(Qt::transparent);
                QPainter d(disc.get());
                drawDisc(d, QRectF(QPointF(0, 0), box.size()));
            }
            p.drawImage(box.topLeft(), *disc);
        } else {
            p.save();
            drawDisc(p, box);
            p.restore();
        }
        p.setRenderHint(QPainter::Antialiasing);
        Symbol::draw(p, QStringLiteral("xmark"), box, 14, whiteAt(0.85));
    });
    connect(m_close, &QAbstractButton::clicked, this, [this] {
        if (m_closeAction)
            m_closeAction();
    });

    m_previous->setAccessibleName(QStringLiteral("Anterior"));
    m_next->setAccessibleName(QStringLiteral("Siguiente"));
    // Without a source player the store sends nothing.
    connect(m_previous, &QAbstractButton::clicked, this, [this] { m_store.send(PlaybackCommand::previous()); });
    connect(m_next, &QAbstractButton::clicked, this, [this] { m_store.send(PlaybackCommand::next()); });
    connect(m_playPause, &QAbstractButton::clicked, this, [this] { m_store.send(PlaybackCommand::playPause()); });
    // The stage's keys belong to the stage: no button takes the keyboard.
    for (QWidget *w : std::initializer_list<QWidget *>{m_close, m_previous, m_playPause, m_next, m_progress})
        w->setFocusPolicy(Qt::NoFocus);

    m_progressTick.setInterval(500);
    connect(&m_progressTick, &QTimer::timeout, this, [this] { m_progress->setElapsed(m_store.playbackTime(ContinuousClock::now())); });
    m_clockTick.setSingleShot(true);
    connect(&m_clockTick, &QTimer::timeout, this, [this] {
        update(clockArea());
        const QTime now = QTime::currentTime();
        m_clockTick.start(std::max(1000, (60 - now.second()) * 1000 - now.msec() + 50));
    });

    // The stage closes with the store; until the window goes nothing reads it.
    connect(&store, &QObject::destroyed, this, [this] {
        m_storeGone = true;
        FrameClock::shared().stop(this);
        m_progressTick.stop();
    });
    connect(&store, &NowPlayingStore::infoChanged, this, &LyricsStageView::refresh);
    connect(&store, &NowPlayingStore::artworkChanged, this, [this] {
        artworkChanged();
        update();
    });
    connect(&store, &NowPlayingStore::paletteChanged, this, [this] { update(); });
    connect(&store, &NowPlayingStore::lyricsChanged, this, &LyricsStageView::lyricsChanged);
    // The glow's key holds the accent, so a new accent simply asks for a new glow.
    connect(&prefs, &Preferences::accentSourceChanged, this, [this] { update(); });
    connect(&prefs, &Preferences::customAccentChanged, this, [this] { update(); });
    connect(&m_pictures, &StagePictures::arrived, this, &LyricsStageView::pictureArrived);

    m_lyrics = store.lyrics();
    m_presence.retarget(m_lyrics ? 1 : 0, ContinuousClock::now(), false);
    m_artScale.retarget(store.info().isPlaying ? 1.0 : 0.92, ContinuousClock::now(), false);
    refresh();
}

LyricsStageView::~LyricsStageView() = default;

bool LyricsStageView::reduceMotion() const
{
    // The preferences answer no spring exactly when the desktop asks to reduce motion.
    return !m_prefs.spring(true).has_value();
}

bool LyricsStageView::blobsMoving() const
{
    return m_store.info().isPlaying && !reduceMotion();
}

void LyricsStageView::refresh()
{
    const NowPlayingInfo &info = m_store.info();
    const bool playing = info.isPlaying;
    m_playPause->setSymbol(playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"));
    m_playPause->setAccessibleName(playing ? QStringLiteral("Pausa") : QStringLiteral("Reproducir"));
    m_progress->setDuration(info.duration);
    m_progress->setElapsed(m_store.playbackTime(ContinuousClock::now()));
    m_progress->setReduceMotion(reduceMotion());
    const double scale = playing ? 1.0 : 0.92;
    if (scale != m_artScale.target)
        m_artScale.retarget(scale, ContinuousClock::now(), !reduceMotion() && isVisible());
    artworkChanged();
    updateTicking();
    update();
}

void LyricsStageView::lyricsChanged()
{
    const std::optional<Lyrics> &lyrics = m_store.lyrics();
    const auto now = ContinuousClock::now();
    if (lyrics) {
        // New lyrics come in; vanishing ones keep their lines while they fade out.
        m_lyrics = lyrics;
        forgetLines();
        m_listShown = false;
        m_current.reset();
    }
    m_presence.retarget(lyrics ? 1 : 0, now, !reduceMotion() && isVisible());
    placeChildren();
    updateTicking();
    update();
}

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

LyricsStageView::Layout LyricsStageView::layout(QSizeF size, double lyrics) const
{
    const double w = size.width();
    const double h = size.height();
    Layout l;
    l.artwork = std::min(340.0, std::min(0.2 * w, 0.34 * h));
    l.clockSize = std::min(130.0, 0.13 * h);
    l.dateSize = 0.17 * l.clockSize;
    l.rowSpacing = 0.05 * w;

    // Measured once per font and height: every frame asks where things sit.
    if (m_measured.height != h || m_measured.font != font()) {
        const QFontMetricsF date(islandFont(font(), l.dateSize, QFont::DemiBold));
        QFont timeFont = islandFont(font(), l.clockSize, QFont::DemiBold);
        timeFont.setStyleHint(QFont::Serif);
        timeFont.setFamily(QStringLiteral("serif"));
        const QFontMetricsF time(timeFont);
        m_measured = {font(), h, date.height() + time.height(),
                      QFontMetricsF(islandFont(font(), titlePx, QFont::Bold)).height() + textSpacing
                          + QFontMetricsF(islandFont(font(), artistPx, QFont::Medium)).height()};
    }
    l.clock = QRectF(0, 0.07 * h, w, m_measured.clock);

    const double columnH = columnHeight(l.artwork);
    const double lyricsW = 0.36 * w;
    const double lyricsH = 1.55 * l.artwork;
    const double rowH = lyrics > 0 ? std::max(columnH, lyricsH) : columnH;
    const double remaining = h - l.clock.bottom() - rowH;
    const double below = std::max(30.0, remaining / 2);
    const double above = std::max(20.0, remaining - below);
    const double rowTop = l.clock.bottom() + above;
    const double rowW = l.artwork + lyrics * (l.rowSpacing + lyricsW);
    const double left = (w - rowW) / 2;
    l.column = QRectF(left, rowTop + (rowH - columnH) / 2, l.artwork, columnH);
    // The list comes in from the trailing edge.
    l.lyrics = QRectF(left + l.artwork + l.rowSpacing + (1 - lyrics) * 0.1 * w, rowTop + (rowH - lyricsH) / 2, lyricsW,
                      lyricsH);
    return l;
}

double LyricsStageView::columnHeight(double artwork) const
{
    return artwork + columnSpacing + m_measured.texts + columnSpacing + m_progress->sizeHint().height() + columnSpacing
        + 1.4 * 28;
}

QString LyricsStageView::dateLine(const QDate &date)
{
    QString text = QLocale(QLocale::Spanish, QLocale::Spain).toString(date, QStringLiteral("dddd, d 'de' MMMM"));
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

QString LyricsStageView::timeText(const QTime &time)
{
    return QLocale().toString(time, QStringLiteral("H:mm"));
}

double LyricsStageView::lineBlur(int distance)
{
    return distance == 0 ? 0 : std::min(2.5, 0.7 * std::abs(distance));
}

double LyricsStageView::lineOpacity(int distance)
{
    return distance == 0 ? 1 : distance < 0 ? 0.28 : 0.4;
}

double LyricsStageView::lineScale(int distance)
{
    return distance == 0 ? 1 : 0.96;
}

std::vector<LyricsStageView::Segment> LyricsStageView::karaoke(const Lyrics &lyrics, std::size_t index, double t)
{
    if (index >= lyrics.lines.size())
        return {};
    const LyricLine &line = lyrics.lines[index];
    if (line.isGap())
        return {{gapText, 0.32}};
    const std::vector<double> fills = lyrics.wordProgress(index, t);
    std::vector<Segment> out;
    out.reserve(line.words().size());
    for (std::size_t k = 0; k < line.words().size(); ++k) {
        const double f = k < fills.size() ? fills[k] : 0;
        QString text = QString::fromStdString(line.words()[k].text);
        if (k + 1 < line.words().size())
            text += u' ';
        out.push_back({text, f >= 1 ? 1.0 : 0.32 + (1 - 0.32) * f});
    }
    return out;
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

void LyricsStageView::pictureArrived(const QString &key)
{
    if (key.startsWith(QLatin1String("background:"))) {
        // The step the last frame waited for: the next whole frame takes it, at that
        // frame's own time (one made ahead waits for its step).
        if (key == backgroundKey(m_frozenBlobTime) && key != m_backgroundKey)
            update();
    } else if (key.startsWith(QLatin1String("lyric-"))) {
        // A line drawn without its picture, or with a near one, is drawn again.
        m_listDrawn.reset();
        update(m_lyricsFrame.toAlignedRect());
    } else if (key.startsWith(QLatin1String("clock:"))) {
        update(clockArea());
    } else {
        update();
    }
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

QRect LyricsStageView::clockArea() const
{
    const Layout l = layout(size(), 0);
    return l.clock.adjusted(-clockMargin, -clockMargin, clockMargin, clockMargin).toAlignedRect();
}

void LyricsStageView::drawClock(QPainter &p, const Layout &l, const QDateTime &wall)
{
    const QFont dateFont = islandFont(font(), l.dateSize, QFont::DemiBold);
    QFont timeFont = islandFont(font(), l.clockSize, QFont::DemiBold);
    timeFont.setStyleHint(QFont::Serif);
    timeFont.setFamily(QStringLiteral("serif"));
    const QDateTime local = wall.toLocalTime();
    const QString date = dateLine(local.date());
    const QString time = timeText(local.time());
    // The date and the time with its shadow, made once a minute on a worker: the first
    // drawing of glyphs this large takes longer than a frame may.
    const QSizeF area = l.clock.size();
    const qreal dpr = devicePixelRatioF();
    const QString key = QStringLiteral("clock:%1:%2:%3:%4:%5x%6:%7")
                            .arg(date, time, dateFont.key(), timeFont.key())
                            .arg(area.width())
                            .arg(area.height())
                            .arg(dpr);
    const std::optional<StagePictures::Picture> clock =
        m_pictures.find(key, [dateFont, timeFont, date, time, area, dpr] {
            const QFontMetricsF dm(dateFont);
            const QFontMetricsF tm(timeFont);
            const QRectF dateRect(clockMargin, clockMargin, area.width(), dm.height());
            const QRectF timeRect(clockMargin, dateRect.bottom(), area.width(), tm.height());
            QImage image((QSizeF(area.width() + 2 * clockMargin, area.height() + 2 * clockMargin) * dpr).toSize(),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(dpr);
            image.fill(Qt::transparent);
            // The shadow: black at 0.25, 12 points soft, 4 down.
            const QSizeF textSize(tm.horizontalAdvance(time), tm.height());
            QImage shadow((QSizeF(textSize.width() + 48, textSize.height() + 48) * dpr).toSize(),
                          QImage::Format_ARGB32_Premultiplied);
            shadow.setDevicePixelRatio(dpr);
            shadow.fill(Qt::transparent);
            {
                QPainter s(&shadow);
                s.setFont(timeFont);
                s.setPen(QColor(0, 0, 0, 64));
                s.drawText(QRectF(QPointF(24, 24), textSize), Qt::AlignCenter, time);
            }
            shadow = BlurReplace::blurred(shadow, 12 * dpr);
            QPainter c(&image);
            c.setRenderHint(QPainter::Antialiasing);
            c.setRenderHint(QPainter::TextAntialiasing);
            c.setFont(dateFont);
            c.setPen(whiteAt(0.8));
            c.drawText(dateRect, Qt::AlignHCenter | Qt::AlignTop, date);
            c.drawImage(QPointF(timeRect.center().x() - textSize.width() / 2 - 24,
                                timeRect.center().y() + 4 - textSize.height() / 2 - 24),
                        shadow);
            c.setFont(timeFont);
            c.setPen(whiteAt(0.92));
            c.drawText(timeRect, Qt::AlignHCenter | Qt::AlignTop, time);
            c.end();
            // Kept to what it covers: the rest, most of the screen's width, would be blended
            // at each whole frame for nothing.
            const QRect covered = coveredArea(image);
            QImage kept = image.copy(covered);
            kept.setDevicePixelRatio(dpr);
            return StagePictures::Picture{std::move(kept), {QRectF(QPointF(covered.topLeft()) / dpr, QSizeF())}, {}};
        });
    if (clock && !clock->boxes.empty())
        drawImageInBands(p, l.clock.topLeft() - QPointF(clockMargin, clockMargin) + clock->boxes.front().topLeft(),
                         clock->image);
}

void LyricsStageView::drawColumn(QPainter &p, const Layout &l, ContinuousClock::time_point now)
{
    const double a = l.artwork;
    const QRectF box(l.column.left(), l.column.top(), a, a);
    const double scale = m_artScale.value(now);

    p.save();
    p.translate(box.center());
    p.scale(scale, scale);
    p.translate(-box.center());
    // The artwork in its rounded corners over its shadow (black at 0.45, 30 points soft,
    // 16 down), made once per artwork and size on a worker and then only copied.
    const int pad = 60;
    const qreal dpr = devicePixelRatioF();
    const std::optional<StagePictures::Picture> framed = m_pictures.find(
        QStringLiteral("artwork-framed:%1:%2:%3").arg(a, 0, 'g', 17).arg(m_artwork.cacheKey()).arg(dpr),
        [a, pad, dpr, artwork = m_artwork] {
            QImage shadow(int(a) + 2 * pad, int(a) + 2 * pad, QImage::Format_ARGB32_Premultiplied);
            shadow.fill(Qt::transparent);
            QPainter s(&shadow);
            s.setRenderHint(QPainter::Antialiasing);
            s.setPen(Qt::NoPen);
            s.setBrush(QColor(0, 0, 0, int(0.45 * 255)));
            s.drawRoundedRect(QRectF(pad, pad, a, a), 14, 14);
            s.end();
            QImage image((QSizeF(a + 2 * pad, a + 2 * pad + 16) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(dpr);
            image.fill(Qt::transparent);
            QPainter f(&image);
            f.drawImage(QPointF(0, 16), BlurReplace::blurred(shadow, 30));
            if (!artwork.isNull()) {
                f.setRenderHint(QPainter::Antialiasing);
                f.setRenderHint(QPainter::SmoothPixmapTransform);
                const QRectF inside(pad, pad, a, a);
                QPainterPath clip;
                clip.addRoundedRect(inside, 14, 14);
                f.setClipPath(clip);
                const QSize side(int(std::ceil(a * dpr)), int(std::ceil(a * dpr)));
                const QImage scaled = artwork.scaled(side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
                const QSizeF sz = QSizeF(scaled.size()).scaled(inside.size(), Qt::KeepAspectRatioByExpanding);
                f.drawImage(QRectF(inside.center().x() - sz.width() / 2, inside.center().y() - sz.height() / 2,
                                   sz.width(), sz.height()),
                            scaled);
            }
            f.end();
            return StagePictures::Picture{std::move(image), {}, {}};
        });
    if (framed) {
        if (scale != 1)
            p.setRenderHint(QPainter::SmoothPixmapTransform);
        drawImageInBands(p, QPointF(box.left() - pad, box.top() - pad), framed->image);
    }
    if (m_artwork.isNull()) {
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(box, 14, 14);
        p.setClipPath(clip);
        p.fillRect(box, Qt::black);
        p.fillRect(box, QColor(255, 255, 255, 31));
        const double px = std::round(a * 0.42);
        Symbol::draw(p, QStringLiteral("music.note"), box, px, QColor(255, 255, 255, 140));
    }
    p.restore();

    const NowPlayingInfo &info = m_store.info();
    const QFont titleFont = islandFont(font(), titlePx, QFont::Bold);
    const QFont artistFont = islandFont(font(), artistPx, QFont::Medium);
    const QString title = info.title.empty() ? QStringLiteral("Nada en reproducción") : QString::fromStdString(info.title);
    const QString artist = QString::fromStdString(info.artist);
    // One line each, centred; wider than the column they are cut short. Laid out and drawn
    // once per text on a worker.
    const double textWidth = std::max(a, 0.9 * a + 120);
    const std::optional<StagePictures::Picture> texts = m_pictures.find(
        QStringLiteral("column-text:%1:%2:%3:%4:%5\n%6\n%7").arg(textWidth).arg(dpr).arg(titleFont.key(), artistFont.key(), title, artist),
        [titleFont, artistFont, title, artist, textWidth, dpr] {
            const QFontMetricsF tf(titleFont);
            const QFontMetricsF af(artistFont);
            const QRectF titleRect(0, 0, textWidth, tf.height());
            const QRectF artistRect(0, titleRect.bottom() + textSpacing, textWidth, af.height());
            QImage image((QSizeF(textWidth, artistRect.bottom()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(dpr);
            image.fill(Qt::transparent);
            QPainter t(&image);
            t.setRenderHint(QPainter::TextAntialiasing);
            t.setFont(titleFont);
            t.setPen(Qt::white);
            t.drawText(titleRect, Qt::AlignHCenter | Qt::AlignTop, tf.elidedText(title, Qt::ElideRight, textWidth));
            t.setFont(artistFont);
            t.setPen(whiteAt(0.62));
            t.drawText(artistRect, Qt::AlignHCenter | Qt::AlignTop, af.elidedText(artist, Qt::ElideRight, textWidth));
            t.end();
            return StagePictures::Picture{std::move(image), {}, {}};
        });
    if (texts)
        p.drawImage(QPointF(std::round(box.center().x() - textWidth / 2), std::round(box.bottom() + columnSpacing)),
                    texts->image);
}

QFont LyricsStageView::lineFont() const
{
    return islandFont(font(), linePx, QFont::Bold);
}

// `text` wrapped at `width` onto at most LyricsStageView::maxRowsPerLine rows; when it
// needs more, the words that fit are kept and an ellipsis ends them.
LyricsStageView::LineLayout LyricsStageView::wrapped(QString text, const QFont &font, double width)
{
    QTextOption option(Qt::AlignLeft);
    // A word wider than the column breaks too, rather than running off its edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const QString ellipsis = QStringLiteral("…");
    bool cut = false;
    if (text.size() > LyricsStageView::maxCharactersPerLine) {
        text.truncate(LyricsStageView::maxCharactersPerLine);
        cut = true;
    }
    while (true) {
        auto layout = std::make_shared<QTextLayout>(cut ? text + ellipsis : text, font);
        layout->setTextOption(option);
        layout->beginLayout();
        double h = 0;
        int rows = 0;
        int end = 0;
        bool more = false;
        while (true) {
            QTextLine row = layout->createLine();
            if (!row.isValid())
                break;
            row.setLineWidth(width);
            if (rows == LyricsStageView::maxRowsPerLine) {
                more = true;
                break;
            }
            row.setPosition(QPointF(0, h));
            h += row.height();
            end = row.textStart() + row.textLength();
            ++rows;
        }
        layout->endLayout();
        if (!more || text.isEmpty())
            return {0, h, std::move(layout), int(text.size()), {}, {}};
        // Keep the words of the rows that fit, less one to make room for the ellipsis.
        text.truncate(std::min<qsizetype>(end, text.size()));
        const qsizetype space = text.trimmed().lastIndexOf(u' ');
        text.truncate(space > 0 ? space : text.size() * 7 / 8);
        cut = true;
    }
}

// The lines are laid out on a worker: shaping a long line takes longer than a frame may.
// Until they come, the list is not drawn.
void LyricsStageView::layoutLines(double width)
{
    if (!m_lyrics || width == m_linesWidth)
        return;
    forgetLines();
    m_linesWidth = width;
    m_layingOut = true;
    QThreadPool::globalInstance()->start(
        [self = QPointer(this), lyrics = *m_lyrics, font = lineFont(), width, generation = m_linesGeneration] {
            std::vector<LineLayout> lines;
            lines.reserve(lyrics.lines.size());
            double y = topSpacer;
            for (const LyricLine &line : lyrics.lines) {
                const QString text = line.isGap() ? gapText : QString::fromStdString(line.text());
                LineLayout laid = wrapped(text, font, width);
                laid.source = text;
                if (!line.isGap()) {
                    laid.wordLengths.reserve(line.words().size());
                    for (const LyricWord &word : line.words())
                        laid.wordLengths.push_back(int(QString::fromStdString(word.text).size()));
                }
                laid.top = y;
                y += laid.height + lineSpacing;
                lines.push_back(std::move(laid));
            }
            QMetaObject::invokeMethod(
                qApp,
                [self, generation, lines = std::move(lines)]() mutable {
                    if (!self || self->m_linesGeneration != generation)
                        return;
                    self->m_lines = std::move(lines);
                    self->m_layingOut = false;
                    self->update();
                },
                Qt::QueuedConnection);
        });
}

double LyricsStageView::scrollTarget(std::optional<std::size_t> current) const
{
    const std::size_t i = current.value_or(0);
    if (i >= m_lines.size())
        return 0;
    return m_lines[i].top + anchor * m_lines[i].height - anchor * m_lyricsFrame.height();
}

void LyricsStageView::follow(std::optional<std::size_t> current, ContinuousClock::time_point now)
{
    if (!m_listShown) {
        m_listShown = true;
        m_current = current;
        m_scroll.retarget(scrollTarget(current), now, false);
        return;
    }
    if (current == m_current)
        return;
    m_previousCurrent = m_current;
    m_current = current;
    const bool animate = !reduceMotion();
    m_scroll.retarget(scrollTarget(current), now, animate);
    m_lineFocus.from = 0;
    m_lineFocus.velocity = 0;
    m_lineFocus.target = 1;
    m_lineFocus.start = animate ? std::optional(now) : std::nullopt;
    updateTicking();
}

void LyricsStageView::forgetLines()
{
    ++m_linesGeneration;
    m_lines.clear();
    m_listDrawn.reset();
    m_listLayer = QImage();
    m_linesWidth = -1;
    m_layingOut = false;
    m_pictures.forget(QStringLiteral("lyric-"));
}

LyricsStageView::LineSource LyricsStageView::lineSource(std::size_t index) const
{
    const LineLayout &line = m_lines[index];
    return {line.source, lineFont(), m_linesWidth, devicePixelRatioF(), line.wordLengths};
}

QString LyricsStageView::lineKey(const char *kind, std::size_t index) const
{
    return QStringLiteral("lyric-%1:%2:%3").arg(QLatin1String(kind)).arg(m_linesGeneration).arg(index);
}

namespace {

// Blur in quarter points: a line whose blur springs from one value to another asks for a
// handful of pictures, not one per frame.
constexpr int blurSteps = 4;

int blurMargin(int steps)
{
    return int(std::ceil(double(steps) / blurSteps * 3)) + 1;
}

} // namespace

std::optional<std::pair<QImage, int>> LyricsStageView::lineImage(std::size_t index, double blur, double opacity,
                                                                  bool shrunk)
{
    const int steps = int(std::lround(blur * blurSteps));
    const bool dim = opacity < 0.35;
    auto keyOf = [&](int q) { return lineKey("line", index) + QStringLiteral(":%1:%2:%3").arg(q).arg(dim).arg(shrunk); };
    std::optional<StagePictures::Picture> exact = m_pictures.made(keyOf(steps));
    if (!exact) {
        exact = m_pictures.find(keyOf(steps), [source = lineSource(index), steps, opacity, shrunk] {
            const LineLayout line = wrapped(source.text, source.font, source.width);
            const int margin = blurMargin(steps);
            QImage image(QSize(int(std::ceil((source.width + 2 * margin) * source.dpr)),
                               int(std::ceil((line.height + 2 * margin) * source.dpr))),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(source.dpr);
            image.fill(Qt::transparent);
            {
                QPainter p(&image);
                p.setRenderHint(QPainter::TextAntialiasing);
                p.setPen(whiteAt(opacity));
                p.translate(margin, margin);
                if (shrunk) {
                    // Shrunk here about its leading middle, as drawn otherwise.
                    p.translate(0, line.height / 2);
                    p.scale(lineScale(1), lineScale(1));
                    p.translate(0, -line.height / 2);
                }
                line.text->draw(&p, QPointF(0, 0));
            }
            return StagePictures::Picture{BlurReplace::blurred(image, double(steps) / blurSteps * source.dpr), {}, {}};
        });
    }
    if (exact)
        return std::pair(exact->image, blurMargin(steps));
    // While it is made, the nearest blur of the same line stands in.
    for (int d = 1; d <= int(std::ceil(2.5 * blurSteps)); ++d) {
        for (int q : {steps - d, steps + d}) {
            if (q < 0)
                continue;
            if (const std::optional<StagePictures::Picture> near = m_pictures.made(keyOf(q)))
                return std::pair(near->image, blurMargin(q));
        }
    }
    return std::nullopt;
}

std::optional<QImage> LyricsStageView::glowImage(std::size_t index)
{
    QColor glow = m_store.accent();
    glow.setAlphaF(0.55f);
    const QString key = lineKey("glow", index) + u':' + QString::number(glow.rgba());
    std::optional<StagePictures::Picture> made = m_pictures.made(key);
    if (made)
        return made->image;
    made = m_pictures.find(key, [source = lineSource(index), glow] {
            const LineLayout line = wrapped(source.text, source.font, source.width);
            const int margin = 40;
            QImage image(QSize(int(std::ceil(source.width)) + 2 * margin, int(std::ceil(line.height)) + 2 * margin),
                         QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            {
                QPainter p(&image);
                p.setPen(glow);
                line.text->draw(&p, QPointF(margin, margin));
            }
            return StagePictures::Picture{BlurReplace::blurred(image, 18), {}, {}};
        });
    if (!made)
        return std::nullopt;
    return made->image;
}

StagePictures::Picture LyricsStageView::sungPicture(const LineSource &source)
{
    const LineLayout line = wrapped(source.text, source.font, source.width);
    StagePictures::Picture sung;
    const qreal dpr = source.dpr;
    sung.image = QImage(QSize(int(std::ceil((source.width + 2 * sungMargin) * dpr)),
                              int(std::ceil((line.height + 2 * sungMargin) * dpr))),
                        QImage::Format_ARGB32_Premultiplied);
    sung.image.setDevicePixelRatio(dpr);
    sung.image.fill(Qt::transparent);
    {
        QPainter p(&sung.image);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setPen(Qt::white);
        line.text->draw(&p, QPointF(sungMargin, sungMargin));
    }
    // Each shown word's box, from its first character to its last; the words are the
    // line's text split at single spaces.
    int at = 0;
    for (const int length : source.wordLengths) {
        if (at + length > line.shown)
            break;
        const QTextLine row = line.text->lineForTextPosition(at);
        if (!row.isValid())
            break;
        const double x0 = row.cursorToX(at);
        const double x1 = row.cursorToX(at + length);
        // A little room either side for glyphs that reach past their advance; half a
        // space at most, so neighbours never overlap.
        sung.boxes.push_back(QRectF(x0 - 3, row.y(), x1 - x0 + 6, row.height()));
        sung.rows.push_back(row.lineNumber());
        at += length + 1;
    }
    return sung;
}

void LyricsStageView::drawSungLine(QPainter &p, std::size_t index, double t, double opacity)
{
    m_sungIndex = index;
    m_sungDrawn = sungLevels(index, t);
    const QString key = lineKey("sung", index);
    std::optional<StagePictures::Picture> made = m_pictures.made(key);
    if (!made)
        made = m_pictures.find(key, [source = lineSource(index)] { return sungPicture(source); });
    if (!made)
        return;
    const StagePictures::Picture &sung = *made;
    const LineLayout &line = m_lines[index];
    const qreal dpr = sung.image.devicePixelRatio();
    auto blit = [&](const QRectF &area, double o) {
        p.setOpacity(opacity * o);
        // Whole pixels copied as they are, never filtered.
        const QRect box = area.toAlignedRect();
        const QRectF source((box.left() + sungMargin) * dpr, (box.top() + sungMargin) * dpr, box.width() * dpr,
                            box.height() * dpr);
        drawImageInBands(p, QRectF(box), sung.image, source);
    };
    const QRectF whole(-sungMargin, -sungMargin, m_linesWidth + 2 * sungMargin, line.height + 2 * sungMargin);
    if (m_lyrics->lines[index].isGap() || sung.boxes.empty()) {
        blit(whole, 0.32);
        p.setOpacity(1);
        return;
    }
    // What follows the shown words (the ellipsis of a cut line) is not sung yet.
    const QRectF &last = sung.boxes.back();
    if (int(sung.boxes.size()) < int(m_lyrics->lines[index].words().size())) {
        const QTextLine row = line.text->lineAt(sung.rows.back());
        blit(QRectF(last.right(), row.y(), m_linesWidth - last.right() + sungMargin, row.height()), 0.32);
    }
    // Neighbours on one row at one opacity are copied as one box: unsung words all share
    // the base opacity, so a frame costs a few copies per row however long the line.
    const std::vector<double> fills = m_lyrics->wordProgress(index, t);
    std::optional<QRectF> run;
    double runOpacity = 0;
    int runRow = -1;
    for (std::size_t k = 0; k < sung.boxes.size(); ++k) {
        const double f = k < fills.size() ? fills[k] : 0;
        const double o = f >= 1 ? 1.0 : 0.32 + (1 - 0.32) * f;
        const QRectF &box = sung.boxes[k];
        const int row = sung.rows[k];
        if (run && runRow == row && o == runOpacity) {
            run->setRight(box.right());
            continue;
        }
        if (run)
            blit(*run, runOpacity);
        run = box;
        runOpacity = o;
        runRow = row;
    }
    if (run)
        blit(*run, runOpacity);
    p.setOpacity(1);
}

void LyricsStageView::drawLyrics(QPainter &painter, const QRectF &laidOut, double opacity,
                                 ContinuousClock::time_point now, const QRect &dirty)
{
    // On whole pixels, so a part of the list redrawn matches the whole list drawn.
    const QRectF frame(QPointF(std::round(laidOut.left()), std::round(laidOut.top())), laidOut.size());
    m_lyricsFrame = frame;
    if (!m_lyrics || frame.isEmpty() || opacity <= 0)
        return;
    layoutLines(frame.width() - lyricsPadding);
    if (m_lines.empty())
        return;
    const double t = m_store.playbackTime(now);
    follow(m_lyrics->lineIndex(t), now);
    // In whole pixels, and the focus in steps of a 32nd: a frame that would move nothing
    // is not drawn (see frameArea()).
    m_scrollNow = std::round(m_scroll.value(now));

    // Only the part of the list inside `dirty` is drawn, in a layer of its size.
    const QRect whole = frame.toAlignedRect();
    const QRect area = whole.intersected(dirty);
    if (area.isEmpty())
        return;
    const qreal dpr = devicePixelRatioF();
    const double focus = focusStep(now);
    m_drawnFocus = focus;
    const ListDrawn shown{whole,
                          dpr,
                          m_linesGeneration,
                          m_lines.size(),
                          m_scrollNow,
                          focus,
                          m_current,
                          m_previousCurrent,
                          m_lineFocus.start.has_value(),
                          m_store.accent().rgba(),
                          m_current ? sungLevels(*m_current, t) : std::vector<int>{}};
    if (area == whole && m_listDrawn && m_current && m_listDrawn->sung != shown.sung) {
        // Only the sung line's words changed since the list was kept (the usual case when
        // the background steps): they alone are drawn again, into it.
        ListDrawn kept = *m_listDrawn;
        kept.sung = shown.sung;
        const QRect sung = sungArea(*m_current).intersected(whole);
        if (kept == shown && !sung.isEmpty())
            keepList(shown, listLayer(sung, frame, t, focus), sung);
    }
    if (area == whole && m_listDrawn == shown) {
        painter.save();
        painter.setOpacity(opacity);
        painter.drawImage(area.topLeft(), m_listLayer);
        painter.restore();
        return;
    }
    const QImage layer = listLayer(area, frame, t, focus);
    painter.save();
    painter.setOpacity(opacity);
    painter.drawImage(area.topLeft(), layer);
    painter.restore();
    keepList(shown, layer, area);
}

QImage LyricsStageView::listLayer(const QRect &area, const QRectF &frame, double t, double focus)
{
    const QPointF offset = QPointF(area.topLeft()) - frame.topLeft();
    const qreal dpr = devicePixelRatioF();
    QImage layer(area.size() * dpr, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    QPainter p(&layer);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // No smooth transform unless a line is scaled: with it Qt copies no picture as it is,
    // but filters each, over its pool.
    p.translate(-offset);
    const QRectF visible(offset, QSizeF(area.size()));

    const long current = m_current ? long(*m_current) : -1;
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        const LineLayout &line = m_lines[i];
        // On whole pixels: pictures drawn in between would be filtered, and Qt would split
        // that across its pool.
        const double top = std::round(line.top - m_scrollNow);
        if (top + line.height < -20 || top > frame.height() + 20)
            continue;
        // The glow reaches 40 points round a line.
        if (top + line.height + 40 < visible.top() || top - 40 > visible.bottom())
            continue;
        const int d = int(long(i) - current);
        // The line that just became current sharpens and grows; the one it replaced
        // blurs and shrinks.
        double c = d == 0 ? 1 : 0;
        if (m_lineFocus.start) {
            if (d == 0)
                c = focus;
            else if (m_previousCurrent && i == *m_previousCurrent)
                c = 1 - focus;
        }
        c = std::clamp(c, 0.0, 1.0);
        const double blur = (1 - c) * lineBlur(d == 0 ? 1 : d);
        const double scale = lineScale(1) + (1 - lineScale(1)) * c;
        if (d != 0 && c == 0) {
            // A line at rest is drawn shrunk already: a plain copy, no scaling per frame.
            if (const auto image = lineImage(i, blur, lineOpacity(d), true))
                drawImageInBands(p, QPointF(-image->second, top - image->second), image->first);
            continue;
        }
        p.save();
        if (scale == 1) {
            p.translate(0, top);
        } else {
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.translate(0, top + line.height / 2);
            p.scale(scale, scale);
            p.translate(0, -line.height / 2);
        }
        if (d == 0) {
            if (const std::optional<QImage> glow = glowImage(i))
                drawImageInBands(p, QPointF(-40, -40), *glow);
            if (c < 1) {
                if (const auto under = lineImage(i, (1 - c) * lineBlur(1), lineOpacity(1))) {
                    p.setOpacity(1 - c);
                    drawImageInBands(p, QPointF(-under->second, -under->second), under->first);
                    p.setOpacity(1);
                }
            }
            drawSungLine(p, i, t, c);
        } else if (const auto image = lineImage(i, blur, lineOpacity(d))) {
            drawImageInBands(p, QPointF(-image->second, -image->second), image->first);
        }
        p.restore();
    }
    // Lines fade out towards both edges, more over the bottom fifth. Filled in bands: one
    // fill of many rows Qt would split across its pool.
    QLinearGradient mask(0, 0, 0, frame.height());
    mask.setColorAt(0, Qt::transparent);
    mask.setColorAt(0.14, Qt::black);
    mask.setColorAt(0.8, Qt::black);
    mask.setColorAt(1, Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    // Between the stops at 0.14 and 0.8 the mask keeps everything.
    for (const auto &[from, to] : {std::pair(0.0, 0.14 * frame.height()), std::pair(0.8 * frame.height(), frame.height())}) {
        const double bottom = std::min(to, visible.bottom());
        for (double y = std::max(from, visible.top()); y < bottom; y += fillBand)
            p.fillRect(QRectF(visible.left(), y, visible.width(), std::min(fillBand, bottom - y)), mask);
    }
    p.end();
    return layer;
}

void LyricsStageView::keepList(const ListDrawn &shown, const QImage &layer, const QRect &area)
{
    if (area == shown.frame) {
        m_listLayer = layer;
        m_listDrawn = shown;
        return;
    }
    // A part drawn again for the sung line's words alone goes into the whole as it is.
    ListDrawn before = shown;
    if (m_listDrawn)
        before.sung = m_listDrawn->sung;
    const bool sungInside = shown.current && area.contains(sungArea(*shown.current).intersected(shown.frame));
    if (!m_listDrawn || before != *m_listDrawn || (shown.sung != before.sung && !sungInside)
        || shown.dpr != std::floor(shown.dpr) || m_listLayer.format() != layer.format()) {
        m_listDrawn.reset();
        m_listLayer = QImage();
        return;
    }
    const int dpr = int(shown.dpr);
    const QPoint at = (area.topLeft() - shown.frame.topLeft()) * dpr;
    const std::size_t rowBytes = std::size_t(layer.width()) * 4;
    for (int y = 0; y < layer.height(); ++y)
        std::memcpy(m_listLayer.scanLine(at.y() + y) + std::size_t(at.x()) * 4, layer.constScanLine(y), rowBytes);
    m_listDrawn = shown;
}

QRect LyricsStageView::sungArea(std::size_t index) const
{
    return lineRect(index)
        .adjusted(-sungMargin - 1, -sungMargin - 1, sungMargin + 1, sungMargin + 1)
        .toAlignedRect();
}

void LyricsStageView::paint(QPainter &p, ContinuousClock::time_point now, const QDateTime &wall, const QRect &area)
{
    const QRect dirty = area.isEmpty() ? rect() : area.intersected(rect());
    const double presence = std::clamp(m_presence.value(now), 0.0, 1.0);
    const Layout l = layout(size(), presence);
    drawBackground(p, wall, dirty);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    if (clockArea().intersects(dirty))
        drawClock(p, l, wall);
    // The column with the artwork's shadow and the title and artist, which may be wider.
    const double reach = std::max(60.0, 0.05 * l.artwork + 60);
    if (l.column.adjusted(-reach, -reach, reach, reach + 16).toAlignedRect().intersects(dirty))
        drawColumn(p, l, now);
    if (m_lyrics)
        drawLyrics(p, l.lyrics, presence, now, dirty);
    if (!m_store.lyrics() && presence <= 0 && m_lyrics) {
        m_lyrics.reset();
        forgetLines();
    }
}

void LyricsStageView::placeChildren()
{
    const auto now = ContinuousClock::now();
    const Layout l = layout(size(), std::clamp(m_presence.value(now), 0.0, 1.0));
    m_close->move(28, 48);
    const double a = l.artwork;
    const double texts = QFontMetricsF(islandFont(font(), titlePx, QFont::Bold)).height() + textSpacing
        + QFontMetricsF(islandFont(font(), artistPx, QFont::Medium)).height();
    const double progressTop = l.column.top() + a + columnSpacing + texts + columnSpacing;
    m_progress->setGeometry(QRectF(l.column.left(), progressTop, a, m_progress->sizeHint().height()).toRect());
    const double buttonsTop = progressTop + m_progress->sizeHint().height() + columnSpacing;
    const double rowH = 1.4 * 28;
    const double rowW = m_previous->width() + buttonSpacing + m_playPause->width() + buttonSpacing + m_next->width();
    double x = l.column.center().x() - rowW / 2;
    for (SymbolButton *b : {m_previous, m_playPause, m_next}) {
        b->move(int(std::lround(x)), int(std::lround(buttonsTop + (rowH - b->height()) / 2)));
        x += b->width() + buttonSpacing;
    }
}

void LyricsStageView::updateTicking()
{
    if (m_storeGone)
        return;
    const auto now = ContinuousClock::now();
    const bool playing = m_store.info().isPlaying;
    const bool springs = m_scroll.moving(now) || m_lineFocus.moving(now) || m_presence.moving(now)
        || m_artScale.moving(now);
    const bool run = isVisible() && (playing || springs);
    FrameClock &clock = FrameClock::shared();
    if (run && !clock.isRunning(this))
        clock.start(this, [this](ContinuousClock::time_point t) { frame(t); }, frameRate);
    else if (!run && clock.isRunning(this))
        clock.stop(this);
    if (isVisible() && playing)
        m_progressTick.start();
    else
        m_progressTick.stop();
}

void LyricsStageView::frame(ContinuousClock::time_point now)
{
    if (m_presence.moving(now))
        placeChildren();
    const QRect area = frameArea(now, QDateTime::currentDateTimeUtc());
    if (!area.isEmpty())
        update(area);
    updateTicking();
}

double LyricsStageView::focusStep(ContinuousClock::time_point now) const
{
    return std::round(m_lineFocus.value(now) * 32) / 32;
}

std::vector<int> LyricsStageView::sungLevels(std::size_t index, double t) const
{
    std::vector<int> levels;
    if (!m_lyrics || index >= m_lyrics->lines.size() || m_lyrics->lines[index].isGap())
        return levels;
    for (const double f : m_lyrics->wordProgress(index, t))
        levels.push_back(int(std::lround(255 * (f >= 1 ? 1.0 : 0.32 + (1 - 0.32) * f))));
    return levels;
}

QRect LyricsStageView::frameArea(ContinuousClock::time_point now, const QDateTime &wall)
{
    if (m_storeGone)
        return {};
    if (m_presence.moving(now) || m_artScale.moving(now) || refreshBackground(wall))
        return rect();
    if (!m_lyrics || m_lines.empty() || m_lyricsFrame.isEmpty())
        return {};
    const double t = m_store.playbackTime(now);
    const std::optional<std::size_t> current = m_lyrics->lineIndex(t);
    // A new sung line starts the list scrolling; while it scrolls, all of it moves, by
    // whole pixels.
    if (current != m_current || std::round(m_scroll.value(now)) != m_scrollNow || focusStep(now) != m_drawnFocus)
        return m_lyricsFrame.toAlignedRect();
    if (!current || *current >= m_lines.size() || (m_sungIndex == current && sungLevels(*current, t) == m_sungDrawn))
        return {};
    // Only the sung line's words light up.
    return sungArea(*current).intersected(m_lyricsFrame.toAlignedRect());
}

void LyricsStageView::paintEvent(QPaintEvent *event)
{
    if (m_storeGone)
        return;
    QPainter p(this);
    paint(p, ContinuousClock::now(), QDateTime::currentDateTimeUtc(), event->rect());
}

void LyricsStageView::resizeEvent(QResizeEvent *)
{
    m_listShown = false;
    placeChildren();
}

void LyricsStageView::showEvent(QShowEvent *)
{
    // The placeholder's note may come from the icon theme, whose first reading takes long:
    // it is read in a turn of the loop of its own, before the first frame needs it.
    QTimer::singleShot(0, this, [this] {
        const double a = layout(size(), 0).artwork;
        Symbol::pixmap(QStringLiteral("music.note"), int(std::lround(std::round(a * 0.42))), QColor(255, 255, 255, 140),
                       devicePixelRatioF());
    });
    placeChildren();
    updateTicking();
    m_clockTick.start(0);
}

void LyricsStageView::hideEvent(QHideEvent *)
{
    updateTicking();
    m_clockTick.stop();
}

std::optional<std::size_t> LyricsStageView::lineAt(QPointF point) const
{
    if (!m_lyrics || !m_lyricsFrame.contains(point))
        return std::nullopt;
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        if (lineRect(i).contains(point))
            return i;
    }
    return std::nullopt;
}

QRectF LyricsStageView::lineRect(std::size_t index) const
{
    if (index >= m_lines.size())
        return {};
    const LineLayout &line = m_lines[index];
    return QRectF(m_lyricsFrame.left(), m_lyricsFrame.top() + line.top - m_scrollNow, m_linesWidth, line.height);
}

void LyricsStageView::mousePressEvent(QMouseEvent *event)
{
    m_pressedLine = event->button() == Qt::LeftButton ? lineAt(event->position()) : std::nullopt;
    event->setAccepted(m_pressedLine.has_value());
}

void LyricsStageView::mouseReleaseEvent(QMouseEvent *event)
{
    const std::optional<std::size_t> pressed = std::exchange(m_pressedLine, std::nullopt);
    if (!pressed || event->button() != Qt::LeftButton || lineAt(event->position()) != pressed)
        return;
    if (m_lyrics && *pressed < m_lyrics->lines.size())
        m_store.send(PlaybackCommand::seek(m_lyrics->lines[*pressed].time));
}

} // namespace velta
