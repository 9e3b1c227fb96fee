/*
 * Checks what the compact island shows in its two wings: which content wins, the text on the
 * right, the colours drawn and when the view keeps its repeating tick. The fixture swaps four
 * service stores for subclasses whose live state a test sets by hand. Of their setters only the
 * portal's emits a signal, so a test sets a store and then calls refresh() or the controller's
 * playbackChanged() before it reads the view. Exact times are measured from one fixed `now`, and
 * drawn results are judged by the pixels of a shot.
 */
#include "island/compact_island_view.h"

#include "audio/equalizer_bars_view.h"
#include "downloads/downloads_monitor.h"
#include "events/events_store.h"
#include "design/artwork_view.h"
#include "island/island_root_view.h"
#include "animation/frame_clock.h"
#include "portal/portal_receiver.h"
#include "support/island_views_fixture.h"
#include "timer/timer_store.h"
#include "voice_notes/voice_note_recorder.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velta;
using Content = CompactIslandView::Content;

namespace {

// The module stores with their live state set by hand, standing for the real ones.
struct LiveVoice : VoiceNoteRecorder {
    // Changes the phase and nothing else: no start date is set, so the running clock stays at
    // 00:00, and no signal goes out.
    void set(bool recording) { m_phase = recording ? Phase::recording : Phase::idle; }
};
struct LivePortal : PortalReceiver {
    using PortalReceiver::PortalReceiver;
    // Takes the new transfer, or nullopt to end it, and emits receivingChanged() afterwards, so
    // that a listener reading the portal in its slot finds the new state.
    void set(std::optional<Receiving> r)
    {
        m_receiving = std::move(r);
        Q_EMIT receivingChanged();
    }
};
struct LiveDownloads : DownloadsMonitor {
    LiveDownloads() : DownloadsMonitor(QString()) {}
    void set(QList<ActiveDownload> active) { m_active = std::move(active); }
};
struct LiveEvents : EventsStore {
    void set(std::optional<UpcomingEvent> next) { m_next = std::move(next); }
};

class CompactIslandViewTest : public test::IslandViewsFixture {
protected:
    // Members are initialised in declaration order: the controller is built first and the live
    // stores go into `services` after it. Views are made in the test bodies, when the swap is
    // complete.
    IslandController controller{sources(), modules, prefs, pointer, NotchMetrics{190, 24, false}, IslandState::compact};
    LiveVoice *voice = install<LiveVoice>(services->voice);
    LivePortal *portal = install<LivePortal>(services->portal, defaults);
    LiveDownloads *downloads = install<LiveDownloads>(services->downloads);
    LiveEvents *events = install<LiveEvents>(services->events);
    // Read once per test, so an event placed 600'000 ms ahead stays exactly that far away however
    // slowly the test runs.
    const QDateTime now = QDateTime::currentDateTime();

    // Puts a `Live` store into a service slot and hands back a typed pointer to it. The slot owns
    // the object; the pointer is valid until the slot is filled again or destroyed.
    template <typename Live, typename Base, typename... Args>
    static Live *install(std::unique_ptr<Base> &slot, Args &&...args)
    {
        auto live = std::make_unique<Live>(std::forward<Args>(args)...);
        // Taken before the move, which leaves `live` null.
        Live *raw = live.get();
        slot = std::move(live);
        return raw;
    }

    UpcomingEvent eventIn(qint64 ms) const
    {
        return {QStringLiteral("e"), QStringLiteral("Reunión"), now.addMSecs(ms), QColor(Qt::magenta)};
    }

    void playTrack(bool playing = true)
    {
        store.setInfo(NowPlayingInfo{"Canción", "Banda", "Disco", 200, 10, playing, std::nullopt});
    }

    // Asks the static chooser directly, without a view. Whether a track is loaded is passed in as
    // a flag and not read from `store`, so a row can claim a track that was never played.
    Content content(bool track = false) const { return CompactIslandView::content(modules, *services, track, now); }

    std::unique_ptr<CompactIslandView> makeView()
    {
        auto view = std::make_unique<CompactIslandView>(controller, context, 6);
        // The width has to match the controller's notch of 190 and the 6 given to the constructor,
        // because tests compare pixel positions with both wings.
        view->resize(270, 24); // 190 + 2 × (6 + 34)
        return view;
    }
};

} // namespace

TEST_F(CompactIslandViewTest, TheMostUrgentSwitchedOnContentWins)
{
    struct Row {
        const char *what;
        std::vector<VeltaModule> off;
        bool track;
        Content expected;
    };
    // From the second row to the fifth, one more module goes off, the one that won the row before,
    // so the expected values read as the order of urgency. The sixth row leaves the event switched
    // on and shows that a loaded track beats it. The last has nothing left to show and falls back
    // to music.
    const std::vector<Row> rows{
        {"everything live", {}, false, Content::recording},
        {"no voice notes", {VeltaModule::voiceNotes}, false, Content::portal},
        {"no portal either", {VeltaModule::voiceNotes, VeltaModule::portal}, false, Content::timer},
        {"no timer", {VeltaModule::voiceNotes, VeltaModule::portal, VeltaModule::timer}, false, Content::download},
        {"no downloads", {VeltaModule::voiceNotes, VeltaModule::portal, VeltaModule::timer, VeltaModule::downloads},
         false, Content::event},
        {"an event with a track loaded", {VeltaModule::voiceNotes, VeltaModule::portal, VeltaModule::timer,
                                          VeltaModule::downloads}, true, Content::music},
        {"every module off", {VeltaModule::voiceNotes, VeltaModule::portal, VeltaModule::timer,
                              VeltaModule::downloads, VeltaModule::nextEvent}, false, Content::music},
    };
    // All five sources go live here and stay so through the loop; what differs between rows is the
    // module switches and the track flag.
    voice->set(true);
    portal->set(PortalReceiver::Receiving{QStringLiteral("foto.jpg"), 0.5});
    services->timer->start(10, TimerStore::Phase::countdown);
    downloads->set({ActiveDownload{QStringLiteral("/d/a.part"), QStringLiteral("a"), 0.3, 10}});
    events->set(eventIn(5 * 60'000));
    for (const Row &row : rows) {
        // A row lists everything it switches off, so the switches left by the row before must
        // first be turned on again.
        for (VeltaModule m : allVeltaModules)
            modules.set(m, true);
        for (VeltaModule m : row.off)
            modules.set(m, false);
        EXPECT_EQ(content(row.track), row.expected) << row.what;
    }
}

TEST_F(CompactIslandViewTest, AnEventShowsFromTenMinutesAwayUntilAfterItBegins)
{
    struct Row {
        qint64 ms;
        std::optional<QString> text; // none: not shown
    };
    // The limit is inclusive: 600'000 ms is shown, while 600'500 is not, which would slip through
    // if the distance were first cut to whole seconds. Minutes are rounded up, so 1 ms still reads
    // as 1 min, yet an exact 420'000 stays 7 and does not become 8. From 0 on the text is "ahora",
    // here still shown two minutes after the start.
    const std::vector<Row> rows{{600'000, QStringLiteral("en 10 min")},
                                {600'500, std::nullopt},
                                {601'000, std::nullopt},
                                {420'000, QStringLiteral("en 7 min")},
                                {1, QStringLiteral("en 1 min")},
                                {0, QStringLiteral("ahora")},
                                {-120'000, QStringLiteral("ahora")}};
    auto view = makeView();
    for (const Row &row : rows) {
        events->set(eventIn(row.ms));
        // The setter emits nothing, so the view has to be told to look again.
        view->refresh();
        // refresh() is given no time, so whether a row is shown is judged with the fixed `now`;
        // half a second beyond the limit could otherwise pass while the test runs.
        const bool shown = CompactIslandView::content(modules, *services, false, now) == Content::event;
        EXPECT_EQ(shown, row.text.has_value()) << row.ms;
        if (shown) {
            EXPECT_EQ(view->content(), Content::event);
            EXPECT_EQ(view->rightText(now, ContinuousClock::now()), *row.text) << row.ms;
        }
    }
}

TEST_F(CompactIslandViewTest, TransferAndDownloadTextsAndTheBlink)
{
    // 0.999 must read 99%: the fraction is cut, not rounded, so 100% does not appear before the
    // transfer is complete.
    portal->set(PortalReceiver::Receiving{QStringLiteral("foto.jpg"), 0.999});
    auto view = makeView();
    EXPECT_EQ(view->content(), Content::portal);
    EXPECT_EQ(view->rightText(now, ContinuousClock::now()), QStringLiteral("99%"));
    EXPECT_FALSE(view->isTicking()); // a transfer reports its own progress

    portal->set(std::nullopt);
    // With the fraction unknown the text falls back to the size, 2'500'000 bytes as 2,5 MB:
    // decimal units and a comma. The portal was cleared first because it outranks a download.
    downloads->set({ActiveDownload{QStringLiteral("/d/a.part"), QStringLiteral("a"), std::nullopt, 2'500'000}});
    view->refresh();
    EXPECT_EQ(view->content(), Content::download);
    EXPECT_EQ(view->rightText(now, ContinuousClock::now()), QStringLiteral("2,5 MB"));

    // Values outside 0 to 1 are clamped. NaN has to be caught apart, since comparisons with it are
    // false and converting it to an integer is undefined.
    for (auto [in, out] : std::vector<std::pair<double, const char *>>{
             {0.0, "0%"}, {0.5, "50%"}, {1.0, "100%"}, {1.7, "100%"}, {-0.2, "0%"}, {std::nan(""), "0%"}})
        EXPECT_EQ(CompactIslandView::percent(in), QString::fromLatin1(out)) << in;

    const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    // The phase comes from the time passed in alone: opaque for the first half of a second, 0.35
    // for the second half. The samples sit in the middle of a phase, away from the switch.
    EXPECT_EQ(CompactIslandView::blinkOpacity(reference.addMSecs(250)), 1.0);
    EXPECT_EQ(CompactIslandView::blinkOpacity(reference.addMSecs(750)), 0.35);
    EXPECT_EQ(CompactIslandView::blinkOpacity(reference.addMSecs(1250)), 1.0);
}

TEST_F(CompactIslandViewTest, AWideWingTextStaysWholeInsideTheIsland)
{
    // "en 10 min" is wider than a wing in the desktop's font: it must not run past the
    // island's side, where the window would cut it.
    events->set(eventIn(600'000));
    auto view = makeView();
    view->show();
    view->refresh();
    ASSERT_EQ(view->content(), Content::event);
    const QImage image = shot(*view);
    // Starting values that no pixel can produce: if nothing is drawn, `last` stays -1. The scan
    // covers the right half and skips pixels of lightness 60 or less, such as faint antialiased
    // edges.
    int first = image.width(), last = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = image.width() / 2; x < image.width(); ++x)
            if (image.pixelColor(x, y).lightness() > 60) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    // This must stop the test. With no text, `last` = -1 and `first` = 270 would satisfy both
    // checks below.
    ASSERT_GE(last, 0) << "no text drawn";
    EXPECT_LT(last, image.width() - 6) << "text runs under the island's edge";
    EXPECT_GT(first, image.width() / 2) << "text crosses the middle";
}

TEST_F(CompactIslandViewTest, TheWingsShowArtworkAndBarsOnlyAsTheOptionsSay)
{
    playTrack();
    // Counts the pixels in a wing that are not pure black. The calls below ask for more than 20,
    // so a few stray ones do not count as artwork or bars.
    auto nonBlack = [](const QImage &image, const QRectF &wing) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = int(wing.left()); x < int(wing.right()); ++x)
                count += image.pixelColor(x, y) != QColor(Qt::black);
        return count;
    };
    struct Row {
        bool artwork;
        bool bars;
    };
    for (Row row : {Row{true, true}, Row{true, false}, Row{false, true}, Row{false, false}}) {
        prefs.setCompactArtwork(row.artwork);
        prefs.setCompactBars(row.bars);
        // Made after the options are set, so the view starts out with them.
        auto view = makeView();
        view->show();
        const QImage image = shot(*view);
        EXPECT_EQ(nonBlack(image, view->leftWing()) > 20, row.artwork) << row.artwork << row.bars;
        EXPECT_EQ(nonBlack(image, view->rightWing()) > 20, row.bars) << row.artwork << row.bars;
        EXPECT_FALSE(view->isTicking());
    }

    // With both off the island keeps its compact size.
    IslandRootView root(controller, &context);
    // The island is centred in the 422 wide root: (422 - 270) / 2 = 76.
    root.resize(422, 216);
    // Jumps to the final layout, so that the rectangle is not read halfway through an animation.
    root.finishAnimations();
    EXPECT_EQ(root.islandRect(), QRectF(76, 0, 270, 24));
}

TEST_F(CompactIslandViewTest, OnlyWhatChangesWithTimeKeepsTheHalfSecondTick)
{
    auto view = makeView();
    view->show();
    // No refresh() follows playTrack(): a change of the now-playing store reaches the view by
    // itself.
    playTrack(false);
    EXPECT_FALSE(view->isTicking());
    EXPECT_FALSE(view->bars()->isAnimating()); // paused: dots, no redraws
    playTrack(true);
    EXPECT_FALSE(view->isTicking());
    EXPECT_TRUE(view->bars()->isAnimating());

    // The track has to go first, because a loaded track beats an event.
    store.setInfo(NowPlayingInfo::empty);
    events->set(eventIn(5 * 60'000));
    controller.playbackChanged(); // how a store's live change reaches the island
    EXPECT_EQ(view->content(), Content::event);
    EXPECT_TRUE(view->isTicking());
    EXPECT_FALSE(view->bars()->isVisible());

    events->set(std::nullopt);
    controller.playbackChanged();
    EXPECT_EQ(view->content(), Content::music);
    EXPECT_FALSE(view->isTicking());
    view->hide();
    // The frame clock is shared, so an animation left running anywhere would show up here.
    EXPECT_FALSE(FrameClock::shared().isActive()); // at rest nothing ticks
}

TEST_F(CompactIslandViewTest, EachContentDrawsItsWingsInItsColours)
{
    // The brightest pixel of a wing: what colour the eye finds there.
    auto brightest = [](const QImage &image, const QRectF &wing) {
        // Starts at black, so a wing with nothing drawn returns black and fails the colour checks.
        QColor best(Qt::black);
        for (int y = 0; y < image.height(); ++y)
            for (int x = int(wing.left()); x < int(wing.right()); ++x)
                if (const QColor c = image.pixelColor(x, y); c.lightness() > best.lightness())
                    best = c;
        return best;
    };
    auto view = makeView();
    view->show();

    voice->set(true);
    controller.playbackChanged();
    ASSERT_EQ(view->content(), Content::recording);
    EXPECT_TRUE(view->isTicking()); // the dot blinks and the clock runs
    EXPECT_EQ(view->rightText(now, ContinuousClock::now()), QStringLiteral("00:00")); // no start date
    QImage image = shot(*view);
    const QColor dot = brightest(image, view->leftWing()); // red, whole or faint as it blinks
    // The shot may fall in either half of the blink. Full red at 0.35 over black is about 89,
    // still above 80, and the ratio of red to green does not depend on the opacity.
    EXPECT_GT(dot.red(), 80);
    EXPECT_GT(dot.red(), 3 * dot.green());
    EXPECT_GT(brightest(image, view->rightWing()).red(), 150);

    // A recording outranks the timer, so it has to end before the timer can show.
    voice->set(false);
    services->timer->start(10, TimerStore::Phase::countdown);
    controller.playbackChanged();
    ASSERT_EQ(view->content(), Content::timer);
    EXPECT_TRUE(view->isTicking());
    // Some of the ten minutes has already passed here, yet the text must not drop to 09:59.
    EXPECT_EQ(view->rightText(now, ContinuousClock::now()), QStringLiteral("10:00"));
    image = shot(*view);
    EXPECT_EQ(brightest(image, view->rightWing()).lightness(), 255); // white while running

    services->timer->togglePause();
    controller.playbackChanged();
    EXPECT_FALSE(view->isTicking()); // a paused timer does not change
    image = shot(*view);
    // Half of 255 is about 128; the margin of 12 leaves room for antialiasing in thin digits.
    EXPECT_NEAR(brightest(image, view->rightWing()).lightness(), 128, 12); // half white

    // Even a paused timer is ahead of an event, so it is reset before the event is expected.
    services->timer->reset();
    events->set(eventIn(5 * 60'000));
    controller.playbackChanged();
    ASSERT_EQ(view->content(), Content::event);
    image = shot(*view);
    const QColor calendar = brightest(image, view->leftWing());
    // Magenta is full red and blue without green. The bounds are loose because the brightest pixel
    // may be blended.
    EXPECT_GT(calendar.red(), 150); // magenta, the event's calendar colour
    EXPECT_GT(calendar.blue(), 150);
    EXPECT_LT(calendar.green(), 90);
}
