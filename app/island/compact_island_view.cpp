/*
 * Shows one live content at a time in the two wings beside the island's middle. refresh() is the
 * centre: signals from the stores, the preferences and the tick all lead to it, and it picks the
 * content, sets up the artwork and bars, starts or stops the tick and asks for a repaint. Painting
 * then follows the stored m_content, with a symbol or shape on the left and a short text on the
 * right. Music is the exception, shown wholly by the two child widgets. Services may be absent,
 * and the choice of content is what guarantees that the chosen one's service exists.
 */
#include "island/compact_island_view.h"

#include "audio/equalizer_bars_view.h"
#include "design/island_font.h"
#include "design/symbol.h"
#include "design/system_colors.h"
#include "design/tabular_digits.h"
#include "shell/velta_style.h"
#include "downloads/downloads_monitor.h"
#include "events/events_store.h"
#include "design/artwork_view.h"
#include "island/island_controller.h"
#include "island/island_pages.h"
#include "music/now_playing_store.h"
#include "portal/portal_receiver.h"
#include "shell/modules.h"
#include "shell/preferences.h"
#include "services/services.h"
#include "timer/timer_store.h"
#include "voice_notes/voice_note_recorder.h"

#include <QLocale>
#include <QPainter>

#include <cmath>

namespace velta {

namespace {

const QColor systemBlue(0, 122, 255);

} // namespace

CompactIslandView::CompactIslandView(IslandController &controller, IslandContext &context, double ears,
                                     QWidget *parent)
    : QWidget(parent)
    , m_controller(controller)
    , m_context(context)
    , m_ears(ears)
{
    // Clicks and hovering go to whatever lies beneath this view.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Leaves 6 above and below: a height of 32 gives a side of 20. layoutChildren() repeats this
    // formula, so the two must change together.
    const double side = controller.metrics().height - 12;
    m_artwork = new ArtworkView(side, 5, this);
    m_bars = new EqualizerBarsView(this);
    m_bars->setBackground(QColor(Qt::black)); // the compact island is black

    // A coarse timer may drift by some percent, which would show as an uneven blink. tickInterval
    // is in seconds, the timer takes milliseconds.
    m_tick.setTimerType(Qt::PreciseTimer);
    m_tick.setInterval(int(tickInterval * 1000));
    connect(&m_tick, &QTimer::timeout, this, &CompactIslandView::refresh);

    // All signals share one slot that works everything out afresh, so their order doesn't matter.
    connect(&controller, &IslandController::liveContentChanged, this, &CompactIslandView::refresh);
    connect(&controller.modules(), &Modules::statesChanged, this, &CompactIslandView::refresh);
    const Preferences *prefs = &controller.prefs();
    connect(prefs, &Preferences::compactArtworkChanged, this, &CompactIslandView::refresh);
    connect(prefs, &Preferences::compactBarsChanged, this, &CompactIslandView::refresh);
    connect(prefs, &Preferences::accentSourceChanged, this, &CompactIslandView::refresh);
    connect(prefs, &Preferences::customAccentChanged, this, &CompactIslandView::refresh);
    NowPlayingStore *store = &context.store;
    connect(store, &NowPlayingStore::infoChanged, this, &CompactIslandView::refresh);
    connect(store, &NowPlayingStore::artworkChanged, this, &CompactIslandView::refresh);
    connect(store, &NowPlayingStore::paletteChanged, this, &CompactIslandView::refresh);
    if (PortalReceiver *portal = context.services.portal.get())
        connect(portal, &PortalReceiver::receivingChanged, this, &CompactIslandView::refresh);
    // Picks the first content. The view isn't visible yet, so the tick can't start here;
    // showEvent() sees to that.
    refresh();
}

// The order of the tests is the priority: a timer hides a running download, and a recording hides
// both. Each service pointer is tested before its content is returned, and rightText() and the
// paint methods rely on this when they dereference it.
CompactIslandView::Content CompactIslandView::content(const Modules &modules, const Services &services,
                                                      bool trackLoaded, const QDateTime &now)
{
    if (modules.isOn(VeltaModule::voiceNotes) && services.voice &&
        services.voice->phase() == VoiceNoteRecorder::Phase::recording)
        return Content::recording;
    if (modules.isOn(VeltaModule::portal) && services.portal && services.portal->receiving())
        return Content::portal;
    if (modules.isOn(VeltaModule::timer) && services.timer && services.timer->isActive())
        return Content::timer;
    if (modules.isOn(VeltaModule::downloads) && services.downloads && !services.downloads->active().isEmpty())
        return Content::download;
    // An event yields to a loaded track, even a paused one, and counts only from ten minutes
    // before its start.
    if (modules.isOn(VeltaModule::nextEvent) && services.events && !trackLoaded)
        if (const std::optional<UpcomingEvent> next = services.events->next(); next && minutesUntil(*next, now) <= 10)
            return Content::event;
    return Content::music;
}

void CompactIslandView::refresh()
{
    const NowPlayingStore &store = m_context.store;
    const Preferences &prefs = m_controller.prefs();
    // Kept so that a change from another content to music still repaints and clears what was
    // drawn.
    const Content before = m_content;
    m_content = content(m_controller.modules(), m_context.services, !store.info().title.empty(),
                        QDateTime::currentDateTime());
    const bool music = m_content == Content::music;
    // The image is handed over only while it is shown; switching the preference on comes back
    // through refresh(), which then sets it.
    m_artwork->setVisible(music && prefs.compactArtwork());
    if (music && prefs.compactArtwork())
        m_artwork->setImage(store.artwork());
    m_bars->setVisible(music && prefs.compactBars());
    // Stops the bars for any other content, not just when the player pauses.
    m_bars->setPlaying(music && store.info().isPlaying);
    m_bars->setTint(store.accent());
    m_bars->setSpectrum(m_context.spectrum);
    // Only what moves with the clock needs the half-second tick; the bars time themselves.
    if (changesWithTime() && isVisible()) {
        // Starting a running timer would begin its interval again, so frequent refreshes could
        // hold back the tick.
        if (!m_tick.isActive())
            m_tick.start();
    } else {
        // As the tick itself calls refresh(), it ends here once the content no longer moves.
        m_tick.stop();
    }
    layoutChildren();
    // Music draws nothing of its own (the artwork and the bars are children that repaint
    // themselves): the player's report every second repaints nothing here.
    if (m_content != Content::music || before != Content::music)
        update();
}

// A paused timer stands still and needs no tick. The portal's progress arrives with its own signal
// instead.
bool CompactIslandView::changesWithTime() const
{
    switch (m_content) {
    case Content::recording:
    case Content::download:
    case Content::event:
        return true;
    case Content::timer:
        return m_context.services.timer && m_context.services.timer->isRunning();
    case Content::portal:
    case Content::music:
        break;
    }
    return false;
}

double CompactIslandView::blinkOpacity(const QDateTime &date)
{
    // Half seconds since 1 January 2001, so the blink keeps step with the tick.
    static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    // 1200 ms after the reference is half 2, fully opaque; 1700 ms is half 3, dimmed.
    const qint64 halves = qint64(std::floor(double(reference.msecsTo(date)) / 500.0));
    return halves % 2 == 0 ? 1.0 : 0.35;
}

QString CompactIslandView::percent(double progress)
{
    // Must come before the clamp, which lets NaN through, and converting NaN to int is undefined.
    if (std::isnan(progress))
        progress = 0;
    progress = std::clamp(progress, 0.0, 1.0);
    // Cuts off rather than rounds: 0.999 shows 99%, so 100% appears only at the very end.
    return QString::number(int(progress * 100)) + QLatin1Char('%');
}

// An event that has already begun has negative minutes and also reads "ahora".
QString CompactIslandView::eventText(qint64 minutes)
{
    if (minutes < 1)
        return QStringLiteral("ahora");
    return QStringLiteral("en %1 min").arg(minutes);
}

// Follows the content chosen by the last refresh(). What a service holds may have changed since,
// so the transfer, the download list and the next event are looked up again; an empty text means
// nothing is drawn.
QString CompactIslandView::rightText(const QDateTime &date, ContinuousClock::time_point tick) const
{
    const Services &services = m_context.services;
    switch (m_content) {
    case Content::recording:
        return VoiceNoteRecorder::clock(services.voice->elapsed(tick));
    case Content::portal:
        return percent(services.portal->receiving() ? services.portal->receiving()->progress : 0);
    case Content::timer:
        return TimerStore::format(services.timer->remaining(tick));
    case Content::download: {
        const QList<ActiveDownload> active = services.downloads->active();
        if (active.isEmpty())
            return {};
        // Without a known progress, the amount received is shown instead, in Spanish form with one
        // decimal.
        if (active.first().progress)
            return percent(*active.first().progress);
        return QLocale(QLocale::Spanish).formattedDataSize(active.first().bytes, 1, QLocale::DataSizeSIFormat);
    }
    case Content::event:
        if (const std::optional<UpcomingEvent> next = services.events->next())
            return eventText(minutesUntil(*next, date));
        return {};
    case Content::music:
        break;
    }
    return {};
}

QRectF CompactIslandView::leftWing() const
{
    // The middle and both ears are taken off and the rest is halved: a width of 300 with ears of
    // 10 and a middle of 180 gives wings of 50. The lower bound covers a view narrower than its
    // middle and ears.
    const double wing = std::max(0.0, (width() - 2 * m_ears - m_controller.metrics().width) / 2);
    return {m_ears, 0, wing, double(height())};
}

QRectF CompactIslandView::rightWing() const
{
    // Mirrors the left wing: in the same example it runs from 240 to 290.
    const QRectF left = leftWing();
    return {width() - m_ears - left.width(), 0, left.width(), left.height()};
}

QRectF CompactIslandView::textBox(const QRectF &wing, double textWidth) const
{
    if (textWidth <= wing.width())
        return wing;
    // A text wider than its wing would be cut at the island's edge. Without a camera
    // housing the middle is plain island, so the text grows into it (up to its middle),
    // keeping its right edge; under a real housing it stays in the wing.
    if (m_controller.metrics().hasNotch)
        return wing;
    // A text 62 wide in a wing of 50 moves the left edge by 12. With a middle of 180 the growth
    // stops at 90, so a longer text can't reach the left wing.
    const double grow = std::min(textWidth - wing.width(), m_controller.metrics().width / 2);
    return wing.adjusted(-grow, 0, 0, 0);
}

// Centres both children in their wings, rounded to whole pixels. Hidden children are placed too,
// so they are in position when shown.
void CompactIslandView::layoutChildren()
{
    const double side = m_controller.metrics().height - 12;
    const QPointF l = leftWing().center();
    m_artwork->setGeometry(QRectF(l.x() - side / 2, l.y() - side / 2, side, side).toRect());
    const QPointF r = rightWing().center();
    const QSizeF bars = EqualizerBarsView::frameSize;
    m_bars->setGeometry(
        QRectF(r.x() - bars.width() / 2, r.y() - bars.height() / 2, bars.width(), bars.height()).toRect());
}

void CompactIslandView::resizeEvent(QResizeEvent *)
{
    layoutChildren();
}

// Catches up on the content and starts the tick, which refresh() holds back while the view is
// hidden.
void CompactIslandView::showEvent(QShowEvent *)
{
    refresh();
}

void CompactIslandView::hideEvent(QHideEvent *)
{
    // Nothing needs redrawing while hidden; showEvent() starts the tick again if the content calls
    // for it.
    m_tick.stop();
}

// The wall-clock date drives the blink and the steady clock drives the timer ring, so changing the
// system time doesn't move the ring.
void CompactIslandView::paintLeft(QPainter &p, const QDateTime &date, ContinuousClock::time_point tick) const
{
    const QRectF wing = leftWing();
    const Services &services = m_context.services;
    switch (m_content) {
    case Content::recording: {
        // The painter goes on to paintRight(), so the blink's opacity must be undone or the
        // recording time would fade with the dot.
        p.save();
        p.setOpacity(blinkOpacity(date));
        p.setPen(Qt::NoPen);
        p.setBrush(SystemColor::red());
        p.drawEllipse(QRectF(wing.center().x() - 4.5, wing.center().y() - 4.5, 9, 9));
        p.restore();
        break;
    }
    case Content::portal:
        Symbol::draw(p, QStringLiteral("iphone.radiowaves.left.and.right"), wing, 13, VeltaStyle::blue());
        break;
    case Content::timer: {
        const TimerStore &timer = *services.timer;
        const QRectF ring(wing.center().x() - 7.5, wing.center().y() - 7.5, 15, 15);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(255, 255, 255, 51), 2.5));
        p.drawEllipse(ring);
        // The elapsed share: 20 of 25 minutes left gives 0.2, an arc of 72 degrees or 1152
        // sixteenths. A total of zero would divide by zero and counts as no progress.
        const double progress = timer.total() > 0 ? 1 - timer.remaining(tick) / timer.total() : 0;
        if (progress > 0) {
            const QColor colour = timer.phase() == TimerStore::Phase::rest ? SystemColor::green() : SystemColor::orange();
            p.setPen(QPen(colour, 2.5, Qt::SolidLine, Qt::RoundCap));
            // From the top, clockwise (Qt counts angles counter-clockwise in 1/16 degrees).
            p.drawArc(ring, 90 * 16, -int(std::lround(std::clamp(progress, 0.0, 1.0) * 360 * 16)));
        }
        break;
    }
    case Content::download:
        Symbol::draw(p, QStringLiteral("arrow.down.circle.fill"), wing, 14, systemBlue);
        break;
    case Content::event:
        // If the event has gone since the last refresh, this wing stays empty, as does the right
        // one.
        if (const std::optional<UpcomingEvent> next = services.events->next())
            Symbol::draw(p, QStringLiteral("calendar"), wing, 13, next->colour);
        break;
    case Content::music:
        break; // the artwork is a child
    }
}

void CompactIslandView::paintRight(QPainter &p, const QDateTime &date, ContinuousClock::time_point tick) const
{
    // Comes first because the cases below build on it: a non-empty text for a download means the
    // list has a first entry.
    const QString text = rightText(date, tick);
    if (text.isEmpty())
        return;
    const QRectF wing = rightWing();
    QFont font = islandFont(this->font(), 10.5, QFont::DemiBold);
    QColor colour = Qt::white;
    switch (m_content) {
    case Content::recording:
        colour = SystemColor::red();
        break;
    case Content::timer:
        // A paused timer is shown at half opacity.
        if (!m_context.services.timer->isRunning())
            colour.setAlphaF(0.5f);
        break;
    case Content::download:
        // An amount in bytes is longer than a percentage, so it gets a smaller font.
        if (!m_context.services.downloads->active().constFirst().progress)
            font = islandFont(this->font(), 9, QFont::DemiBold);
        break;
    case Content::event:
        font = islandFont(this->font(), 9.5, QFont::DemiBold);
        break;
    case Content::portal:
    case Content::music:
        break;
    }
    p.setFont(font);
    p.setPen(colour);
    // Drawn as plain text: nothing read from outside is taken as markup.
    TabularDigits::draw(p, textBox(wing, TabularDigits::width(text, font)), Qt::AlignHCenter, text);
}

void CompactIslandView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Both moments are taken once, so the ring on the left and the digits on the right agree
    // within a frame.
    const QDateTime date = QDateTime::currentDateTime();
    const ContinuousClock::time_point tick = ContinuousClock::now();
    paintLeft(p, date, tick);
    paintRight(p, date, tick);
}

} // namespace velta
