/*
 * Lays out and paints the music page, and keeps it in step with the store and the preferences.
 * Their signals lead to refresh(), which decides between weather, lyrics and title, creates or
 * deletes the lyrics view, updates the children and lays them out; changes of colour alone take
 * the shorter way through refreshAccent(). The buttons and the progress bar send commands or set a
 * preference and leave the page's own state alone. When lyrics and title trade places, refresh()
 * starts a swap on the frame clock, stepSwap() advances it, and paintEvent() draws the page's
 * share of it.
 */
#include "island/music_page.h"

#include "design/outside_text.h"
#include "audio/equalizer_bars_view.h"
#include "design/island_font.h"
#include "design/paint_ratio.h"
#include "design/artwork_view.h"
#include "design/blur_replace.h"
#include "design/still_drop_shadow.h"
#include "design/progress_bar_view.h"
#include "design/symbol_button.h"
#include "lyrics/lyrics_stage.h"
#include "lyrics/lyrics_view.h"
#include "music/now_playing_store.h"
#include "animation/frame_clock.h"
#include "shell/preferences.h"

#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace velta {

namespace {

// Used both between the rows and between the artwork and what stands beside it. With rowHeight the
// heights here must add up to contentHeight in the header: 40 + 10 + 14 + 10 + 28 = 102.
constexpr double spacing = 10;
constexpr double barsWidth = EqualizerBarsView::frameSize.width();
constexpr double barsHeight = EqualizerBarsView::frameSize.height();
constexpr double minBarsGap = 4;
constexpr double progressHeight = 14;
constexpr double controlsHeight = 28;
constexpr double transportSpacing = 30;
constexpr double disabledOpacity = 0.35;
const QSize transportFrame(36, 28);
const QSize lyricsButtonFrame(28, 28);

} // namespace

// Both references are kept and used by the handlers, so the store and the preferences must outlive
// the page. The children belong to the page as their parent.
MusicPage::MusicPage(NowPlayingStore &store, Preferences &prefs, QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_prefs(prefs)
    , m_artwork(new ArtworkView(artworkSize, 9, this))
    , m_bars(new EqualizerBarsView(this))
    , m_progress(new ProgressBarView(0, 0, [this](double s) { m_store.send(PlaybackCommand::seek(s)); }, this))
    , m_previous(new SymbolButton(QStringLiteral("backward.fill"), 15, transportFrame, this))
    , m_playPause(new SymbolButton(QStringLiteral("play.fill"), 21, transportFrame, this))
    , m_next(new SymbolButton(QStringLiteral("forward.fill"), 15, transportFrame, this))
    , m_stage(new SymbolButton(QStringLiteral("arrow.up.left.and.arrow.down.right"), 12, lyricsButtonFrame, this))
    , m_toggle(new SymbolButton(QStringLiteral("quote.bubble.fill"), 13, lyricsButtonFrame, this))
{
    // The artwork owns the effect once it is set. No member points to it: refresh() and
    // refreshAccent() find it again through graphicsEffect().
    auto *shadow = new StillDropShadowEffect(m_artwork);
    shadow->setBlurRadius(16);
    shadow->setOffset(0, 2);
    m_artwork->setGraphicsEffect(shadow);

    m_previous->setAccessibleName(QStringLiteral("Anterior"));
    m_next->setAccessibleName(QStringLiteral("Siguiente"));
    for (SymbolButton *b : {m_previous, m_playPause, m_next})
        b->setDisabledOpacity(disabledOpacity);
    // Without a source player the store sends nothing, so these do nothing then.
    connect(m_previous, &QAbstractButton::clicked, this, [this] { m_store.send(PlaybackCommand::previous()); });
    connect(m_next, &QAbstractButton::clicked, this, [this] { m_store.send(PlaybackCommand::next()); });
    connect(m_playPause, &QAbstractButton::clicked, this, [this] { m_store.send(PlaybackCommand::playPause()); });

    m_stage->setColour(whiteAt(0.7));
    m_stage->setAccessibleName(QStringLiteral("Letra en pantalla completa"));
    m_stage->setToolTip(m_stage->accessibleName());
    connect(m_stage, &QAbstractButton::clicked, this, [this] {
        LyricsStage::shared().setPreferences(&m_prefs);
        LyricsStage::shared().show(m_store, false);
    });
    // Only the preference changes here; the page follows through showLyricsChanged, just as when
    // the setting is changed elsewhere.
    connect(m_toggle, &QAbstractButton::clicked, this, [this] { m_prefs.setShowLyrics(!m_prefs.showLyrics()); });

    connect(&store, &NowPlayingStore::infoChanged, this, &MusicPage::refresh);
    connect(&store, &NowPlayingStore::artworkChanged, this, &MusicPage::refresh);
    connect(&store, &NowPlayingStore::lyricsChanged, this, &MusicPage::refresh);
    connect(&store, &NowPlayingStore::paletteChanged, this, &MusicPage::refreshAccent);
    connect(&prefs, &Preferences::showLyricsChanged, this, &MusicPage::refresh);
    connect(&prefs, &Preferences::accentSourceChanged, this, &MusicPage::refreshAccent);
    connect(&prefs, &Preferences::customAccentChanged, this, &MusicPage::refreshAccent);
    // The children hold placeholder values until this first pass, such as a progress bar of 0 by 0
    // and a play symbol.
    refresh();
}

QSize MusicPage::sizeHint() const
{
    return {278, int(contentHeight)};
}

bool MusicPage::trackLoaded() const
{
    // The title alone decides: a player that reports an artist but no title counts as having no
    // track.
    return !m_store.info().title.empty();
}

bool MusicPage::showsWeather() const
{
    // The card is a QPointer, so one destroyed elsewhere simply ends the weather. The callback is
    // tested before it is called, because calling an empty std::function throws.
    return !trackLoaded() && m_weatherCard && m_hasForecast && m_hasForecast();
}

bool MusicPage::showsLyrics() const
{
    // refresh() dereferences the store's lyrics on the strength of this answer, so the has_value()
    // test has to stay part of it.
    return !showsWeather() && m_store.lyrics().has_value() && m_prefs.showLyrics();
}

QString MusicPage::titleText() const
{
    // Empty strings tell paintEvent() that the card or the lyrics view has the place and there is
    // no text to draw.
    if (showsWeather() || showsLyrics())
        return {};
    return trackLoaded() ? QString::fromStdString(m_store.info().title) : QStringLiteral("Nada en reproducción");
}

QString MusicPage::artistText() const
{
    if (showsWeather() || showsLyrics())
        return {};
    // A loaded track without an artist keeps the line empty: the hint is for no track.
    return trackLoaded() ? QString::fromStdString(m_store.info().artist) : QStringLiteral("Abre Música o Spotify");
}

void MusicPage::setWeatherCard(QWidget *card, std::function<bool()> hasForecast)
{
    // Setting the same card again keeps it, and null takes the card away.
    if (m_weatherCard && m_weatherCard != card)
        m_weatherCard->deleteLater();
    m_weatherCard = card;
    m_hasForecast = std::move(hasForecast);
    if (card)
        card->setParent(this);
    // Changing a widget's parent hides it, so the card appears only once refresh() sets its
    // visibility and geometry.
    refresh();
}

void MusicPage::weatherChanged()
{
    refresh();
}

// Brings the children in line with the store and the preferences. It may run at any time and
// often: an unchanged state starts no swap and, outside a swap, repaints no texts.
void MusicPage::refresh()
{
    const NowPlayingInfo &info = m_store.info();
    const bool weather = showsWeather();
    const bool loaded = trackLoaded();
    const bool lyrics = showsLyrics();

    // A swap needs a visible page, no weather and motion allowed; otherwise the change shows at
    // once. This comes before the lyrics view is created or deleted below, so the child widgets
    // are still the old ones when the picture is taken.
    if (lyrics != m_lyricsShown && !weather && isVisible() && !reduceMotion()) {
        // What leaves stays on screen as a picture while it blurs away.
        m_leaving = grab(swapRect());
        m_swapStart = ContinuousClock::now();
        m_swapT = 0;
        FrameClock::shared().start(this, [this](ContinuousClock::time_point now) { stepSwap(now); });
    }
    // Recorded even when no swap ran, or a later refresh would animate a change that is already on
    // screen.
    m_lyricsShown = lyrics;

    if (lyrics && !m_lyricsView) {
        m_lyricsView = new LyricsView(m_store, m_prefs, *m_store.lyrics(), this);
        // Under the artwork, whose glow reaches over the lines' left edge: that way no
        // neighbour paints under the lines, and they can repaint alone (Underlay).
        m_lyricsView->stackUnder(m_artwork);
        m_lyricsView->setReduceMotion(reduceMotion());
        // The view gets its effect at the swap's present time from the start, so that it is not
        // seen sharp for a frame before the next step.
        if (m_swapStart) {
            auto *effect = new BlurReplaceEffect(m_lyricsView);
            effect->setLook(BlurReplace::entering(m_swapT));
            m_lyricsView->setGraphicsEffect(effect);
        }
    } else if (lyrics) {
        m_lyricsView->setLyrics(*m_store.lyrics());
    } else if (m_lyricsView) {
        // Deleted at once and set to null, because the steps below and stepSwap() take a non-null
        // pointer for a living view. An effect still set on it goes with it.
        delete m_lyricsView;
        m_lyricsView = nullptr;
    }

    // Equal cache keys mean the same picture, so the regular reports of the player do not set the
    // artwork again.
    if (m_store.artwork().cacheKey() != m_artwork->image().cacheKey()) {
        m_artwork->setImage(m_store.artwork());
        if (auto *shadow = qobject_cast<StillDropShadowEffect *>(m_artwork->graphicsEffect()))
            shadow->invalidate();
    }
    m_progress->setDuration(info.duration);
    m_progress->setElapsed(info.elapsed);
    m_progress->setEnabled(loaded);
    for (SymbolButton *b : {m_previous, m_playPause, m_next})
        b->setEnabled(loaded);
    m_bars->setPlaying(info.isPlaying);
    m_playPause->setSymbol(info.isPlaying ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"));
    m_playPause->setAccessibleName(info.isPlaying ? QStringLiteral("Pausa") : QStringLiteral("Reproducir"));
    m_toggle->setAccessibleName(m_prefs.showLyrics() ? QStringLiteral("Ocultar letra") : QStringLiteral("Mostrar letra"));

    const bool hasLyrics = m_store.lyrics().has_value();
    for (QWidget *w : {static_cast<QWidget *>(m_artwork), static_cast<QWidget *>(m_progress),
                       static_cast<QWidget *>(m_previous), static_cast<QWidget *>(m_playPause),
                       static_cast<QWidget *>(m_next)})
        w->setVisible(!weather);
    // The lyrics view reaches to the right edge and so takes the bars' place.
    m_bars->setVisible(!weather && !lyrics);
    // These two depend on lyrics being loaded, not shown: the toggle has to remain when lyrics are
    // switched off, to bring them back.
    m_stage->setVisible(!weather && hasLyrics);
    m_toggle->setVisible(!weather && hasLyrics);
    // A child created after its parent was shown stays hidden until told otherwise, so this is
    // what makes a new lyrics view appear.
    if (m_lyricsView)
        m_lyricsView->setVisible(!weather);
    if (m_weatherCard)
        m_weatherCard->setVisible(weather);
    refreshAccent();
    // Has to follow the creation of the lyrics view, which has no place on the page before this.
    layoutChildren();
    // The player reports every second while it plays; the children repaint what changed
    // of theirs, and the page itself draws only the texts.
    const QString title = titleText();
    const QString artist = artistText();
    if (title != m_drawnTitle || artist != m_drawnArtist || m_swapStart) {
        m_drawnTitle = title;
        m_drawnArtist = artist;
        update();
    }
}

bool MusicPage::reduceMotion() const
{
    // The preferences answer no spring exactly when the desktop asks to reduce motion.
    return !m_prefs.spring(true).has_value();
}

void MusicPage::stepSwap(ContinuousClock::time_point now)
{
    if (!m_swapStart)
        return;
    // The largest time point stands for "finish now" and is not subtracted from; it gives the full
    // duration directly.
    m_swapT = now == ContinuousClock::time_point::max() ? BlurReplace::duration : seconds(now - *m_swapStart);
    const bool done = m_swapT >= BlurReplace::duration;
    if (m_lyricsView) {
        if (done)
            m_lyricsView->setGraphicsEffect(nullptr); // deletes the effect
        else if (auto *effect = qobject_cast<BlurReplaceEffect *>(m_lyricsView->graphicsEffect()))
            effect->setLook(BlurReplace::entering(m_swapT));
    }
    // With the start time cleared, the update() below makes paintEvent() draw the texts directly
    // again, without blur.
    if (done) {
        m_swapStart.reset();
        m_leaving = QPixmap();
        FrameClock::shared().stop(this);
    }
    update();
}

void MusicPage::refreshAccent()
{
    const QColor accent = m_store.accent();
    QColor glow = accent;
    glow.setAlphaF(0.5f);
    if (auto *shadow = qobject_cast<StillDropShadowEffect *>(m_artwork->graphicsEffect()))
        shadow->setColor(glow);
    // The accent marks lyrics as switched on, a dimmer white as switched off.
    m_toggle->setColour(m_prefs.showLyrics() ? accent : whiteAt(0.55));
    m_bars->setTint(accent);
}

QRect MusicPage::swapRect() const
{
    // Must match the lyrics view's geometry in layoutChildren(). At the hinted width of 278 it is
    // 228 by 40, starting at x = 50; a page narrower than 50 gets width 0, not a negative one.
    const int left = int(artworkSize + spacing);
    return {left, 0, std::max(0, width() - left), int(rowHeight)};
}

QRectF MusicPage::textRect() const
{
    // Narrower than swapRect() by the bars and the gap before them, so a long title is cut before
    // it reaches the bars.
    const double left = artworkSize + spacing;
    return {left, 0, std::max(0.0, width() - left - minBarsGap - barsWidth), rowHeight};
}

void MusicPage::layoutChildren()
{
    const int w = width();
    m_artwork->move(0, 0);
    const int rowRight = w;
    m_bars->move(int(rowRight - barsWidth), int((rowHeight - barsHeight) / 2));
    if (m_lyricsView) {
        const int left = int(artworkSize + spacing);
        m_lyricsView->setGeometry(left, 0, std::max(0, rowRight - left), int(rowHeight));
    }
    const int progressTop = int(rowHeight + spacing);
    m_progress->setGeometry(0, progressTop, w, int(progressHeight));
    const int controlsTop = int(progressTop + progressHeight + spacing);
    const int transportWidth = 3 * transportFrame.width() + 2 * int(transportSpacing);
    // Centres the three buttons as a group. At width 278 the group is 3 * 36 + 2 * 30 = 168 wide,
    // so x starts at 55 and the buttons stand at 55, 121 and 187, between the stage button's end
    // at 28 and the toggle at 250.
    int x = (w - transportWidth) / 2;
    for (SymbolButton *b : {m_previous, m_playPause, m_next}) {
        b->move(x, controlsTop);
        x += transportFrame.width() + int(transportSpacing);
    }
    m_stage->move(0, controlsTop);
    m_toggle->move(w - lyricsButtonFrame.width(), controlsTop);
    if (m_weatherCard)
        m_weatherCard->setGeometry(rect());
}

void MusicPage::resizeEvent(QResizeEvent *)
{
    layoutChildren();
}

void MusicPage::paintEvent(QPaintEvent *event)
{
    // The bars beside the texts redraw 30 times a second; that alone lays out no text.
    if (!m_swapStart && !event->region().intersects(textRect().toAlignedRect().adjusted(-2, -2, 2, 2)))
        return;
    QPainter p(this);
    // The leaving picture goes first, so that entering texts lie over it. When lyrics come in
    // there are no texts, and the method ends after this: the lyrics view blurs in through its own
    // effect.
    if (m_swapStart && !m_leaving.isNull())
        BlurReplace::draw(p, m_leaving, swapRect().topLeft(), BlurReplace::leaving(m_swapT));
    // One line each: line breaks from a player's tags become spaces.
    const QString title = titleText().simplified();
    const QString artist = artistText().simplified();
    if (title.isEmpty() && artist.isEmpty())
        return;
    if (!m_swapStart) {
        drawTexts(p, title, artist);
        return;
    }
    // Coming in: drawn once into a picture that sharpens into place.
    const QRect area = swapRect();
    const qreal ratio = paintRatio(p);
    // Sized in device pixels to stay sharp: an area of 228 by 40 at ratio 2 makes a picture of 456
    // by 80. A new pixmap's content is undefined, hence the transparent fill.
    QPixmap texts(area.size() * ratio);
    texts.setDevicePixelRatio(ratio);
    texts.fill(Qt::transparent);
    QPainter tp(&texts);
    // drawTexts() works in page coordinates; the shift puts the area's corner at the picture's
    // origin, and drawing the picture at that corner undoes it.
    tp.translate(-area.topLeft());
    drawTexts(tp, title, artist);
    // Painting on the pixmap must end before it is drawn from.
    tp.end();
    BlurReplace::draw(p, texts, area.topLeft(), BlurReplace::entering(m_swapT));
}

void MusicPage::drawTexts(QPainter &p, const QString &title, const QString &artist) const
{
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF box = textRect();
    const QFont titleFont = islandFont(font(), 13, QFont::DemiBold);
    const QFont artistFont = islandFont(font(), 11.5, QFont::Normal);
    const QFontMetricsF tm(titleFont);
    const QFontMetricsF am(artistFont);
    // Centres both lines as one block with 1 pixel between them. With line heights of 16 and 14
    // the block is 31 high, so in the 40 pixel row it starts at 20 - 15.5 = 4.5.
    const double top = box.center().y() - (tm.height() + 1 + am.height()) / 2;
    // Titles and artists come from outside: drawn as plain text, cut with an ellipsis.
    p.setFont(titleFont);
    p.setPen(Qt::white);
    p.drawText(QRectF(box.left(), top, box.width(), tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               OutsideText::elided(tm, title, Qt::ElideRight, box.width()));
    p.setFont(artistFont);
    p.setPen(whiteAt(0.68));
    p.drawText(QRectF(box.left(), top + tm.height() + 1, box.width(), am.height()), Qt::AlignLeft | Qt::AlignVCenter,
               OutsideText::elided(am, artist, Qt::ElideRight, box.width()));
}

} // namespace velta
