// LyricsStageView: its buttons, the layout, the now-playing column, the frames and input.
// The background, the clock and the lyric list are drawn in lyrics_stage_background.cpp,
// lyrics_stage_clock.cpp and lyrics_stage_list.cpp.

#include "lyrics/lyrics_stage_view.h"

#include "design/outside_text.h"
#include "design/island_font.h"
#include "design/symbol.h"
#include "design/banded_image.h"
#include "design/blur_replace.h"
#include "design/pressable_button.h"
#include "design/progress_bar_view.h"
#include "design/symbol_button.h"
#include "music/now_playing_store.h"
#include "animation/frame_clock.h"
#include "shell/preferences.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velta {

namespace {

// Keeps a full-screen lyrics widget in step with a player: it places the controls, draws the
// artwork column, schedules frames and turns clicks on lines into seeks. Signals from the store
// set new spring targets and ask for a redraw. While music plays or a spring moves, the shared
// frame clock calls frame(), which asks frameArea() for the changed part and leads through
// update() to paintEvent() and paint(). The buttons and progress bar are child widgets placed
// apart from the painting, so placeChildren() and drawColumn() must agree on the geometry from
// layout(). After the store is destroyed, m_storeGone keeps painting and ticking away from the
// dangling reference.
constexpr double columnSpacing = 16;
constexpr double textSpacing = 3;
constexpr double titlePx = 17;
constexpr double artistPx = 15;
constexpr double buttonSpacing = 36;
constexpr double frameRate = 30;

// Gives a button's frame in whole pixels from its symbol size: 20 becomes 32 by 28, and 28 becomes
// 45 by 39 (from 44.8 and 39.2).
QSize stageButtonFrame(double size)
{
    return {int(std::lround(1.6 * size)), int(std::lround(1.4 * size))};
}

} // namespace

double LyricsStageView::Motion::value(ContinuousClock::time_point now) const
{
    // Settled, it rests on its target: frames drawn after it stops moving all look alike.
    if (!start || !moving(now))
        return target;
    // A frame's instant can lie before the retarget that set start; the clamp treats it as the
    // very beginning instead of running the spring backwards.
    return spring.evaluate(from, velocity, target, std::max(0.0, seconds(now - *start))).value;
}

double LyricsStageView::Motion::speed(ContinuousClock::time_point now) const
{
    // No start means at rest, so a retarget from here begins with zero velocity.
    if (!start)
        return 0;
    return spring.evaluate(from, velocity, target, std::max(0.0, seconds(now - *start))).velocity;
}

bool LyricsStageView::Motion::moving(ContinuousClock::time_point now) const
{
    if (!start)
        return false;
    // The tolerance grows with the distance travelled but not below 0.001: a scroll of 400 pixels
    // settles within 0.4, while the artwork's step from 1.0 to 0.92 still uses 0.001.
    const double scale = std::max(1.0, std::abs(target - from));
    return !Spring::isSettled(spring.evaluate(from, velocity, target, std::max(0.0, seconds(now - *start))), target,
                              1e-3 * scale);
}

// Sends the motion to a new target. An animated change in mid-flight carries on from the current
// position and velocity, so nothing jumps.
void LyricsStageView::Motion::retarget(double to, ContinuousClock::time_point now, bool animate)
{
    // Without a start, value() gives the target, speed() gives 0 and moving() is false, so the
    // jump needs no frames.
    if (!animate) {
        from = target = to;
        velocity = 0;
        start.reset();
        return;
    }
    // Position and speed are both read before from, target and start change, because they are
    // evaluated from those fields. The position comes first since the next line overwrites the
    // velocity it depends on.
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
    // Qt does not erase the widget before painting, so every dirty pixel has to be covered;
    // paint() therefore begins with the background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(QStringLiteral("Letra"));

    m_close->setFixedSize(34, 34);
    m_close->setAccessibleName(QStringLiteral("Cerrar letra"));
    // The picture is held by a shared pointer so that it outlives each call and can be replaced
    // from a lambda that is itself const.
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
        // A plain copy matches only when it lands on whole coordinates: no scaling or rotation,
        // whole offsets and a box that starts on a whole point.
        const bool whole = world.type() <= QTransform::TxTranslate && world.dx() == std::round(world.dx())
            && world.dy() == std::round(world.dy()) && box.topLeft() == QPointF(box.toRect().topLeft());
        const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
        if (whole) {
            // A new button size or a screen with another pixel ratio makes the kept picture
            // unusable, so it is made again.
            if (disc->deviceIndependentSize() != box.size() || disc->devicePixelRatio() != dpr) {
                *disc = QImage((box.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
                disc->setDevicePixelRatio(dpr);
                disc->fill(Qt::transparent);
                // This painter ends with the enclosing block, before the picture is copied to the
                // button.
                QPainter d(disc.get());
                drawDisc(d, QRectF(QPointF(0, 0), box.size()));
            }
            p.drawImage(box.topLeft(), *disc);
        } else {
            // The fill changes pen, brush and hints; saving keeps those changes from reaching the
            // symbol drawn next.
            p.save();
            drawDisc(p, box);
            p.restore();
        }
        // Needed after either branch: the copy does not set the hint on this painter, and
        // restore() takes back what the fill set.
        p.setRenderHint(QPainter::Antialiasing);
        Symbol::draw(p, QStringLiteral("xmark"), box, 14, whiteAt(0.85));
    });
    connect(m_close, &QAbstractButton::clicked, this, [this] {
        // An empty close function is allowed; the button then does nothing.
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
    // Single shot, because each firing works out its own delay to the next minute.
    m_clockTick.setSingleShot(true);
    connect(&m_clockTick, &QTimer::timeout, this, [this] {
        update(clockArea());
        const QTime now = QTime::currentTime();
        // Aims 50 ms past the minute so that the new time is already current: at second 42.300 the
        // delay is 18000 - 300 + 50 = 17750 ms. Very near the minute the result would be tiny, as
        // 60 ms at 59.990, and is raised to a second.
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

    // The opening state is set without animation. With the artwork's target already right,
    // refresh() below finds no change of scale and starts no spring.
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

// Brings the controls, the artwork's scale and the ticking in line with the store's current info.
// It runs on every change of info, so repeating it with the same values must disturb nothing.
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
    // Compared with the target, not the present value: further info arriving while the spring runs
    // would otherwise restart it each time.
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
        // The kept line layouts belong to the previous text and must not be drawn or hit-tested
        // against the new one.
        forgetLines();
        m_listShown = false;
        m_current.reset();
    }
    // A hidden view or reduced motion jumps straight to the end. When lyrics vanish, m_lyrics
    // stays until paint() finds the presence at zero.
    m_presence.retarget(lyrics ? 1 : 0, now, !reduceMotion() && isVisible());
    // frame() places the children only while the presence moves, so a jump without animation
    // relies on this call.
    placeChildren();
    updateTicking();
    update();
}

// Computes the geometry for one degree of presence. At 1920 by 1080 the artwork is min(340, 384,
// 367.2) = 340, the clock min(130, 140.4) = 130, the date 22.1 and the gap beside the column 96.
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
        // The measured height starts at -1, which matches no view, so the first call always
        // measures. Width is left out of the test because these font sizes depend on the height
        // alone.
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
    // The row takes the list's height as soon as any of it shows. The column does not jump, since
    // it is centred in the row and the row, given at least 60 points to spare, is centred under
    // the clock.
    const double rowH = lyrics > 0 ? std::max(columnH, lyricsH) : columnH;
    const double remaining = h - l.clock.bottom() - rowH;
    // The space below is served first, then the space above. With 50 points left they get 30 and
    // 20; with 30 left the upper gap keeps its 20, so the row runs lower and never rises into the
    // clock.
    const double below = std::max(30.0, remaining / 2);
    const double above = std::max(20.0, remaining - below);
    const double rowTop = l.clock.bottom() + above;
    // The row widens with the presence, which slides the column sideways: at 1920 by 1080 its left
    // edge goes from 790 without lyrics to 396.4 with a row 1127.2 wide.
    const double rowW = l.artwork + lyrics * (l.rowSpacing + lyricsW);
    const double left = (w - rowW) / 2;
    l.column = QRectF(left, rowTop + (rowH - columnH) / 2, l.artwork, columnH);
    // The list comes in from the trailing edge.
    l.lyrics = QRectF(left + l.artwork + l.rowSpacing + (1 - lyrics) * 0.1 * w, rowTop + (rowH - lyricsH) / 2, lyricsW,
                      lyricsH);
    return l;
}

// Adds up the stack that placeChildren() lays out: artwork, texts, progress bar and a button row
// of 39.2, with three gaps. A change to one needs the same change in the other.
double LyricsStageView::columnHeight(double artwork) const
{
    return artwork + columnSpacing + m_measured.texts + columnSpacing + m_progress->sizeHint().height() + columnSpacing
        + 1.4 * 28;
}

// The prefix of the key decides how much to redraw. The framed artwork and the column's texts,
// asked for in drawColumn(), have no branch of their own and redraw the whole view.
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

void LyricsStageView::drawColumn(QPainter &p, const Layout &l, ContinuousClock::time_point now)
{
    const double a = l.artwork;
    const QRectF box(l.column.left(), l.column.top(), a, a);
    const double scale = m_artScale.value(now);

    p.save();
    // Moving the origin to the centre and back makes the artwork shrink and grow about its middle
    // instead of its corner.
    p.translate(box.center());
    p.scale(scale, scale);
    p.translate(-box.center());
    // The artwork in its rounded corners over its shadow (black at 0.45, 30 points soft,
    // 16 down), made once per artwork and size on a worker and then only copied.
    const int pad = 60;
    const qreal dpr = devicePixelRatioF();
    // Until the picture is ready nothing is drawn for it, and pictureArrived() asks for another
    // frame. The side is written with 17 digits so that two different sizes cannot share a key.
    // The maker captures copies, never the view, because it runs on a worker.
    const std::optional<StagePictures::Picture> framed = m_pictures.find(
        QStringLiteral("artwork-framed:%1:%2:%3").arg(a, 0, 'g', 17).arg(m_artwork.cacheKey()).arg(dpr),
        [a, pad, dpr, artwork = m_artwork] {
            // Sixty points of margin on each side leave room for the blur to fade out before the
            // edge of the image.
            QImage shadow(int(a) + 2 * pad, int(a) + 2 * pad, QImage::Format_ARGB32_Premultiplied);
            shadow.fill(Qt::transparent);
            QPainter s(&shadow);
            s.setRenderHint(QPainter::Antialiasing);
            s.setPen(Qt::NoPen);
            s.setBrush(QColor(0, 0, 0, int(0.45 * 255)));
            s.drawRoundedRect(QRectF(pad, pad, a, a), 14, 14);
            // The painter has to finish before the shadow's pixels are read.
            s.end();
            // The extra 16 points hold the lowered shadow: a side of 340 at a pixel ratio of 2
            // gives 920 by 952 pixels.
            QImage image((QSizeF(a + 2 * pad, a + 2 * pad + 16) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(dpr);
            image.fill(Qt::transparent);
            QPainter f(&image);
            f.drawImage(QPointF(0, 16), BlurReplace::blurred(shadow, 30));
            // Without artwork the picture holds the shadow alone, and the placeholder is drawn
            // over it further down.
            if (!artwork.isNull()) {
                f.setRenderHint(QPainter::Antialiasing);
                f.setRenderHint(QPainter::SmoothPixmapTransform);
                const QRectF inside(pad, pad, a, a);
                QPainterPath clip;
                clip.addRoundedRect(inside, 14, 14);
                f.setClipPath(clip);
                const QSize side(int(std::ceil(a * dpr)), int(std::ceil(a * dpr)));
                // Scaled to cover the square, not to fit in it. At a pixel ratio of 1, a 1600 by
                // 900 cover becomes 604 by 340, and the clip cuts 132 from each side.
                const QImage scaled = artwork.scaled(side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
                const QSizeF sz = QSizeF(scaled.size()).scaled(inside.size(), Qt::KeepAspectRatioByExpanding);
                f.drawImage(QRectF(inside.center().x() - sz.width() / 2, inside.center().y() - sz.height() / 2,
                                   sz.width(), sz.height()),
                            scaled);
            }
            // Ended by hand so that no painter is still active on the image when it is moved out.
            f.end();
            return StagePictures::Picture{std::move(image), {}, {}};
        });
    if (framed) {
        // At full size the pixels are copied one to one and need no smoothing.
        if (scale != 1)
            p.setRenderHint(QPainter::SmoothPixmapTransform);
        drawImageInBands(p, QPointF(box.left() - pad, box.top() - pad), framed->image);
    }
    if (m_artwork.isNull()) {
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(box, 14, 14);
        p.setClipPath(clip);
        // Black under a thin white gives an opaque grey of 31, so the shadow does not show through
        // the placeholder.
        p.fillRect(box, Qt::black);
        p.fillRect(box, QColor(255, 255, 255, 31));
        // showEvent() loads the note ahead with this same size and colour; they have to change
        // together or that loading is wasted.
        const double px = std::round(a * 0.42);
        Symbol::draw(p, QStringLiteral("music.note"), box, px, QColor(255, 255, 255, 140));
    }
    // Ends the scale and the clip, so the texts below keep their size while the artwork springs.
    p.restore();

    const NowPlayingInfo &info = m_store.info();
    const QFont titleFont = islandFont(font(), titlePx, QFont::Bold);
    const QFont artistFont = islandFont(font(), artistPx, QFont::Medium);
    const QString title = info.title.empty() ? QStringLiteral("Nada en reproducción") : QString::fromStdString(info.title);
    const QString artist = QString::fromStdString(info.artist);
    // One line each, centred; wider than the column they are cut short. Laid out and drawn
    // once per text on a worker.
    const double textWidth = std::max(a, 0.9 * a + 120);
    // The four strings go in through one arg() call, which fills them in a single pass; a title
    // that contains "%1" is then not taken for a placeholder.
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
            t.drawText(titleRect, Qt::AlignHCenter | Qt::AlignTop, OutsideText::elided(tf, title, Qt::ElideRight, textWidth));
            t.setFont(artistFont);
            t.setPen(whiteAt(0.62));
            t.drawText(artistRect, Qt::AlignHCenter | Qt::AlignTop, OutsideText::elided(af, artist, Qt::ElideRight, textWidth));
            t.end();
            return StagePictures::Picture{std::move(image), {}, {}};
        });
    if (texts)
        p.drawImage(QPointF(std::round(box.center().x() - textWidth / 2), std::round(box.bottom() + columnSpacing)),
                    texts->image);
}

void LyricsStageView::paint(QPainter &p, ContinuousClock::time_point now, const QDateTime &wall, const QRect &area)
{
    const QRect dirty = area.isEmpty() ? rect() : area.intersected(rect());
    // Kept within 0 and 1 because it serves both as the list's opacity and as its share of the
    // layout.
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
    // Tests the view's own copy, not the store's, so a list that is fading out is still drawn.
    if (m_lyrics)
        drawLyrics(p, l.lyrics, presence, now, dirty);
    // A settled spring gives exactly its target, so the presence does reach 0 and the faded lines
    // are let go here.
    if (!m_store.lyrics() && presence <= 0 && m_lyrics) {
        m_lyrics.reset();
        forgetLines();
    }
}

// Puts the child widgets where the painted column leaves room for them. It has to run after each
// change of size or presence, as no Qt layout manages them.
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
    // The row is as high as the largest button's frame; a 28 high button then sits 5.6 lower to
    // share its centre.
    const double rowH = 1.4 * 28;
    // Widths of 32, 45 and 32 with two gaps of 36 make a row of 181, which may be wider than a
    // small artwork and stays centred on it.
    const double rowW = m_previous->width() + buttonSpacing + m_playPause->width() + buttonSpacing + m_next->width();
    double x = l.column.center().x() - rowW / 2;
    for (SymbolButton *b : {m_previous, m_playPause, m_next}) {
        b->move(int(std::lround(x)), int(std::lround(buttonsTop + (rowH - b->height()) / 2)));
        x += b->width() + buttonSpacing;
    }
}

void LyricsStageView::updateTicking()
{
    // Must come before anything reads m_store, since show and hide events can still arrive after
    // the store is gone.
    if (m_storeGone)
        return;
    const auto now = ContinuousClock::now();
    const bool playing = m_store.info().isPlaying;
    // Springs need frames even when playback is paused, for instance while the artwork shrinks
    // after a pause.
    const bool springs = m_scroll.moving(now) || m_lineFocus.moving(now) || m_presence.moving(now)
        || m_artScale.moving(now);
    const bool run = isVisible() && (playing || springs);
    FrameClock &clock = FrameClock::shared();
    // Starts or stops the clock only on a real change, so this can be called from every frame.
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
    // The children follow the sliding column in the same frame that redraws it.
    if (m_presence.moving(now))
        placeChildren();
    const QRect area = frameArea(now, QDateTime::currentDateTimeUtc());
    if (!area.isEmpty())
        update(area);
    // Called last so that the clock stops by itself once the springs have settled and nothing
    // plays.
    updateTicking();
}

// Goes from the largest possible change to the smallest: whole view, list, sung words, nothing.
// The first match wins, since a larger area includes the smaller ones.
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
    // Nothing to light up before the first sung line, for an index without a laid-out line, or
    // while the words' opacities equal those last drawn.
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
        // The artwork's side does not depend on the presence, so 0 serves here.
        const double a = layout(size(), 0).artwork;
        Symbol::pixmap(QStringLiteral("music.note"), int(std::lround(std::round(a * 0.42))), QColor(255, 255, 255, 140),
                       devicePixelRatioF());
    });
    placeChildren();
    updateTicking();
    // Fires on the next turn of the loop: it redraws a clock that stood still while hidden and
    // sets the timer to the minute again.
    m_clockTick.start(0);
}

void LyricsStageView::hideEvent(QHideEvent *)
{
    updateTicking();
    m_clockTick.stop();
}

void LyricsStageView::mousePressEvent(QMouseEvent *event)
{
    // Another mouse button clears the remembered line, so its release cannot complete an earlier
    // press.
    m_pressedLine = event->button() == Qt::LeftButton ? lineAt(event->position()) : std::nullopt;
    // A press outside the lines is ignored, and Qt passes it on to the parent widget.
    event->setAccepted(m_pressedLine.has_value());
}

void LyricsStageView::mouseReleaseEvent(QMouseEvent *event)
{
    // Taken and cleared at once, so whichever way this returns, one press causes at most one seek.
    const std::optional<std::size_t> pressed = std::exchange(m_pressedLine, std::nullopt);
    // The release counts only on the line that was pressed; dragging off it, or the list scrolling
    // away underneath, cancels the click.
    if (!pressed || event->button() != Qt::LeftButton || lineAt(event->position()) != pressed)
        return;
    // The lyrics may have been replaced by a shorter set between press and release, so the index
    // is checked again.
    if (m_lyrics && *pressed < m_lyrics->lines.size())
        m_store.send(PlaybackCommand::seek(m_lyrics->lines[*pressed].time));
}

} // namespace velta
