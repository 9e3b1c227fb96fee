/*
 * Drives the music page from both ends and checks what it reports and what it paints. A fake MPRIS
 * player or a direct store.setInfo changes the now-playing store, which the page follows; clicks
 * on the page travel back through the store to the player, which records the calls. The traffic
 * with the player is asynchronous, so tests wait with waitUntil for the store or the call count
 * before checking what depends on it. Animated changes are moved on by explicit times instead of
 * waiting. The last test looks at the same page inside the expanded island.
 */
#include "island/music_page.h"

#include "audio/equalizer_bars_view.h"
#include "island/expanded_island_view.h"
#include "design/outside_text.h"
#include "design/progress_bar_view.h"
#include "design/symbol_button.h"
#include "lyrics/lyrics_stage.h"
#include "lyrics/lyrics_view.h"
#include "support/island_views_fixture.h"
#include "support/now_playing_fixture.h"

#include <QPaintEvent>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

using namespace velta;

namespace {

// The brightest channel drawn inside `area`.
int brightest(const QImage &image, const QRect &area)
{
    // Stays 0 if `area` lies wholly outside the image. The maximum is used instead of an average
    // because thin antialiased text reaches its full colour in only a few pixels.
    int v = 0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            v = std::max({v, c.red(), c.green(), c.blue()});
        }
    return v;
}

// Holds a page on the fixture's store and preferences. Those belong to the base class, so they are
// built before the page and destroyed after it. The page gets its size here but is not shown;
// tests that need real paint events call show() themselves.
class MusicPageTest : public test::NowPlayingFixture {
protected:
    MusicPageTest() { page.resize(278, int(MusicPage::contentHeight)); }

    // The two text areas cover rows 4 to 19 and 21 to 35 without overlapping, so the brightness of
    // one line cannot leak into the check of the other.
    QRect titleArea() const { return {50, 4, 150, 16}; }
    QRect artistArea() const { return {50, 21, 150, 15}; }

    MusicPage page{store, prefs};
};

} // namespace

TEST_F(MusicPageTest, TitleArtistAndControlsOfThePlayingTrack)
{
    ASSERT_TRUE(startPlayer([](test::FakeMprisPlayer &p) {
        p.title = QStringLiteral("Bésame mucho");
        p.artists = {QStringLiteral("Consuelo Velázquez")};
    }));
    EXPECT_EQ(page.titleText(), QStringLiteral("Bésame mucho"));
    EXPECT_EQ(page.artistText(), QStringLiteral("Consuelo Velázquez"));
    EXPECT_TRUE(page.playPauseButton()->isEnabled());
    EXPECT_EQ(page.playPauseButton()->accessibleName(), QStringLiteral("Pausa"));
    EXPECT_TRUE(page.progressBar()->isEnabled());
    EXPECT_DOUBLE_EQ(page.progressBar()->duration(), 215.5);
    // No lyrics: no lyrics buttons, whatever the preference says.
    EXPECT_TRUE(prefs.showLyrics());
    // isHidden() asks whether the widget itself was hidden. isVisible() would be false for every
    // child here, because the page has not been shown.
    EXPECT_TRUE(page.stageButton()->isHidden());
    EXPECT_TRUE(page.lyricsToggle()->isHidden());
    EXPECT_FALSE(page.bars()->isHidden());
    EXPECT_TRUE(page.bars()->isPlaying());
    EXPECT_EQ(page.bars()->tint(), store.accent());

    // White title over a dimmer artist, and the transport drawn at full strength.
    const QImage image = shot(page);
    EXPECT_GE(brightest(image, titleArea()), 250);
    const int artist = brightest(image, artistArea());
    // The artist is white at 0.68 opacity: int(0.68 * 255) is 173, so 167 to 179 passes.
    EXPECT_GE(artist, int(0.68 * 255) - 6);
    EXPECT_LE(artist, int(0.68 * 255) + 6);
    EXPECT_GE(brightest(image, page.playPauseButton()->geometry()), 250);
    EXPECT_GE(brightest(image, page.bars()->geometry()), 200); // the bars, in the accent

    // A track without an artist keeps the artist line empty.
    player->artists = {};
    player->announce();
    // The announcement reaches the store later, so the page is read only once the artist is gone
    // from there.
    ASSERT_TRUE(test::waitUntil([&] { return store.info().artist.empty(); }));
    EXPECT_EQ(page.artistText(), QString());
    EXPECT_LT(brightest(shot(page), artistArea()), 24);
}

// A long title and artist reach the font engine only through the outside-text cut.
TEST_F(MusicPageTest, TitleAndArtistAreCutBeforeTheyAreShaped)
{
    // The counter is shared by the whole process and may already have counted other texts, so only
    // the difference tells anything: at least one cut for the title and one for the artist.
    const int before = OutsideText::cutCount();
    NowPlayingInfo info = store.info();
    info.title = std::string(1000, 'x');
    info.artist = std::string(1000, 'y');
    store.setInfo(info);
    (void)shot(page);
    EXPECT_GE(OutsideText::cutCount(), before + 2);
}

TEST_F(MusicPageTest, TransportButtonsReachThePlayer)
{
    ASSERT_TRUE(startPlayer());
    QTest::mouseClick(page.previousButton(), Qt::LeftButton);
    QTest::mouseClick(page.nextButton(), Qt::LeftButton);
    // The checks that follow come before the wait on purpose. After it, the player could have
    // answered, and they would no longer show that the page changes at once.
    QTest::mouseClick(page.playPauseButton(), Qt::LeftButton);
    // The new state shows before the player answers.
    EXPECT_EQ(page.playPauseButton()->accessibleName(), QStringLiteral("Reproducir"));
    EXPECT_EQ(page.playPauseButton()->symbol(), QStringLiteral("play.fill"));
    EXPECT_FALSE(page.bars()->isPlaying());
    // Exactly one call of each kind: a click that was sent twice would fail here as well.
    ASSERT_TRUE(test::waitUntil([&] {
        return player->count(QStringLiteral("Previous")) == 1 && player->count(QStringLiteral("Next")) == 1 &&
               player->count(QStringLiteral("PlayPause")) == 1;
    }));
}

TEST_F(MusicPageTest, ClickingTheProgressBarSeeksThePlayer)
{
    // MPRIS counts in microseconds, so this track lasts 200 seconds. A click in the middle asks
    // for 100000000 µs, which the page shows as 100 seconds elapsed.
    ASSERT_TRUE(startPlayer([](test::FakeMprisPlayer &p) { p.lengthUs = 200000000; }));
    ProgressBarView *bar = page.progressBar();
    // Time labels of 30 and a gap of 8 on each side: the bar's middle is the page's.
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() / 2));
    ASSERT_TRUE(test::waitUntil([&] { return player->count(QStringLiteral("SetPosition")) == 1; }));
    EXPECT_EQ(player->calls.last(), QStringLiteral("SetPosition /track/1 100000000"));
    EXPECT_DOUBLE_EQ(page.progressBar()->elapsed(), 100);
}

TEST_F(MusicPageTest, NothingPlayingShowsTheHintsAndDisabledControls)
{
    EXPECT_EQ(page.titleText(), QStringLiteral("Nada en reproducción"));
    EXPECT_EQ(page.artistText(), QStringLiteral("Abre Música o Spotify"));
    for (SymbolButton *b : {page.previousButton(), page.playPauseButton(), page.nextButton()})
        EXPECT_FALSE(b->isEnabled()) << b->accessibleName().toStdString();
    EXPECT_FALSE(page.progressBar()->isEnabled());
    EXPECT_FALSE(page.showsWeather());

    const QImage image = shot(page);
    EXPECT_GE(brightest(image, titleArea()), 250); // the hint reads like a title
    // Disabled buttons are drawn at 0.35 opacity, and int(0.35 * 255) + 4 is 93. The lower bound
    // of 40 makes sure that they are drawn at all.
    const int transport = brightest(image, page.playPauseButton()->geometry());
    EXPECT_GT(transport, 40);
    EXPECT_LE(transport, int(0.35 * 255) + 4);

    // A press on a disabled button does nothing, not even with a player about.
    QTest::mouseClick(page.playPauseButton(), Qt::LeftButton);
    EXPECT_FALSE(store.info().isPlaying);
}

TEST_F(MusicPageTest, LyricsTakeThePlaceOfTitleAndBarsWhileWanted)
{
    // Set before the player starts, so that the text is there when the track's lyrics are looked
    // up. The result arrives later, hence the wait on store.lyrics().
    lrc = "[00:01.00]primera\n[00:20.00]segunda";
    ASSERT_TRUE(startPlayer());
    ASSERT_TRUE(test::waitUntil([&] { return store.lyrics().has_value(); }));

    EXPECT_TRUE(page.showsLyrics());
    // Ask the page for this view each time instead of keeping the pointer: it is null again once
    // the lyrics are switched off below.
    ASSERT_NE(page.lyricsView(), nullptr);
    EXPECT_FALSE(page.lyricsView()->isHidden());
    EXPECT_TRUE(page.bars()->isHidden());
    EXPECT_EQ(page.titleText(), QString());
    EXPECT_FALSE(page.stageButton()->isHidden());
    EXPECT_FALSE(page.lyricsToggle()->isHidden());
    EXPECT_EQ(page.lyricsToggle()->accessibleName(), QStringLiteral("Ocultar letra"));
    EXPECT_EQ(page.lyricsToggle()->colour(), store.accent());
    // The lyric line is drawn where the title would be, not the title.
    EXPECT_GE(brightest(shot(page), titleArea()), 200);

    // The click changes the preference, and the page follows within the same call: the lyrics view
    // goes, title and bars return, and the button changes from the accent to a colour of 0.55
    // opacity.
    QTest::mouseClick(page.lyricsToggle(), Qt::LeftButton);
    EXPECT_FALSE(prefs.showLyrics());
    EXPECT_EQ(page.lyricsView(), nullptr);
    EXPECT_FALSE(page.bars()->isHidden());
    EXPECT_EQ(page.titleText(), QStringLiteral("Canción"));
    EXPECT_EQ(page.lyricsToggle()->accessibleName(), QStringLiteral("Mostrar letra"));
    EXPECT_NEAR(page.lyricsToggle()->colour().alphaF(), 0.55, 0.01);
    EXPECT_FALSE(page.stageButton()->isHidden()); // both buttons stay while lyrics exist

    // The stage is one object for the whole process. It must have no window before the click, and
    // the close() at the end keeps this one from reaching later tests.
    ASSERT_EQ(LyricsStage::shared().window(), nullptr);
    QTest::mouseClick(page.stageButton(), Qt::LeftButton);
    ASSERT_NE(LyricsStage::shared().window(), nullptr);
    EXPECT_FALSE(LyricsStage::shared().window()->restMode());
    LyricsStage::shared().close();
}

TEST_F(MusicPageTest, SwitchingTheLyricsBlursOneIntoTheOtherUnlessMotionIsReduced)
{
    using namespace std::chrono_literals;
    lrc = "[00:01.00]primera\n[00:20.00]segunda";
    // Whole pictures are compared below, so nothing else may move between two shots; a paused
    // track keeps the bars and the progress still.
    ASSERT_TRUE(startPlayer([](test::FakeMprisPlayer &p) { p.status = QStringLiteral("Paused"); }));
    ASSERT_TRUE(test::waitUntil([&] { return store.lyrics().has_value(); }));
    page.show();
    // The preference starts switched on, so the first round goes from lyrics to title with motion
    // and the second from title to lyrics without it.
    for (bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduced motion" : "motion");
        motion.set(reduce);
        const QImage before = shot(page);
        const auto start = ContinuousClock::now();
        prefs.setShowLyrics(!prefs.showLyrics());
        EXPECT_EQ(page.isSwapping(), !reduce);
        // The step is given as a time after the change: 120 ms falls inside the blur, and
        // time_point::max() is later than any end and so finishes it.
        page.stepSwap(start + 120ms);
        const QImage mid = shot(page);
        page.stepSwap(ContinuousClock::time_point::max());
        EXPECT_FALSE(page.isSwapping());
        const QImage after = shot(page);
        EXPECT_NE(before, after);
        // Half-way both are faint: neither the old nor the new picture.
        EXPECT_EQ(mid == after, reduce);
        EXPECT_NE(mid, before);
    }
}

TEST_F(MusicPageTest, TheWeatherCardStandsAloneOnlyWithoutATrack)
{
    bool forecast = false;
    auto *card = new QWidget;
    // The page asks this function whether there is a forecast. It cannot notice the local variable
    // changing, so weatherChanged() has to tell it to ask again.
    page.setWeatherCard(card, [&] { return forecast; });
    EXPECT_TRUE(card->isHidden());
    EXPECT_EQ(page.titleText(), QStringLiteral("Nada en reproducción"));

    forecast = true;
    page.weatherChanged();
    EXPECT_TRUE(page.showsWeather());
    EXPECT_FALSE(card->isHidden());
    EXPECT_EQ(card->geometry(), page.rect());
    EXPECT_TRUE(page.playPauseButton()->isHidden());
    EXPECT_TRUE(page.progressBar()->isHidden());
    EXPECT_EQ(page.titleText(), QString());

    // The forecast is still there, but a track comes first: the card goes and the title and
    // controls return.
    ASSERT_TRUE(startPlayer());
    EXPECT_TRUE(card->isHidden());
    EXPECT_FALSE(page.playPauseButton()->isHidden());
    EXPECT_EQ(page.titleText(), QStringLiteral("Canción"));
}

TEST_F(MusicPageTest, TheArtworkAndItsGlowFollowTheTrack)
{
    // The artwork with its glow is kept between repaints; a new track's artwork must
    // replace it, also while the lyrics beside it redraw.
    QTemporaryDir dir;
    // Writes a one-colour cover and returns its file URL. PNG is lossless and the picture flat, so
    // the middle of the artwork can be compared with the exact colour.
    auto cover = [&](const QString &name, QColor colour) {
        QImage image(64, 64, QImage::Format_RGB32);
        image.fill(colour);
        const QString path = dir.filePath(name);
        image.save(path, "PNG");
        return QUrl::fromLocalFile(path).toString();
    };
    ASSERT_TRUE(startPlayer([&](test::FakeMprisPlayer &p) { p.artUrl = cover(QStringLiteral("red.png"), Qt::red); }));
    ASSERT_TRUE(test::waitUntil([&] { return !store.artwork().isNull(); }));
    const QPoint middle(int(MusicPage::artworkSize / 2), int(MusicPage::artworkSize / 2));
    EXPECT_EQ(shot(page).pixelColor(middle), QColor(Qt::red));
    shot(page); // a repaint that does not change the artwork

    player->album = QStringLiteral("Otro disco");
    player->artUrl = cover(QStringLiteral("blue.png"), Qt::blue);
    player->announce();
    // Waiting for just any artwork could end at once with the old red cover, so the colour is part
    // of the condition.
    ASSERT_TRUE(test::waitUntil(
        [&] { return !store.artwork().isNull() && store.artwork().pixelColor(0, 0) == QColor(Qt::blue); }));
    EXPECT_EQ(shot(page).pixelColor(middle), QColor(Qt::blue));
}

TEST_F(MusicPageTest, APlayerReportRepaintsTheTextsOnlyWhenTheyChange)
{
    // The player reports every second; the page on screen repaints its texts for a new
    // title or artist, not for each report.
    store.setInfo(NowPlayingInfo{"Canción", "Banda", "", 200, 10, false, std::nullopt});
    page.show();
    QRegion painted;
    struct Watch : QObject {
        QRegion &region;
        explicit Watch(QRegion &r) : region(r) {}
        // Collects only paints of the page itself, since the filter sits on the page and not on
        // its children. Returning false lets the page handle the event as usual.
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                region += static_cast<QPaintEvent *>(e)->region();
            return false;
        }
    } watch(painted);
    page.installEventFilter(&watch);
    // The first paint after show() covers the texts too; it has to be over before the loop starts
    // counting.
    ASSERT_TRUE(test::waitUntil([&] { return painted.intersects(titleArea()); }));

    // Each entry is compared with the one before: first only the position moves, from 10 to 11,
    // then the title changes, then the artist alone under the same title.
    for (const auto &[info, repaints] : {std::pair{NowPlayingInfo{"Canción", "Banda", "", 200, 11, false, std::nullopt}, false},
                                         std::pair{NowPlayingInfo{"Otra", "Banda", "", 200, 12, false, std::nullopt}, true},
                                         std::pair{NowPlayingInfo{"Otra", "Dúo", "", 200, 13, false, std::nullopt}, true}}) {
        SCOPED_TRACE(info.title + " / " + info.artist);
        painted = QRegion();
        store.setInfo(info);
        // A repaint that must not happen gives nothing to wait for, so all three cases get the
        // same fixed time. Only the text areas count, as a moving progress bar may repaint the
        // page beneath it.
        QTest::qWait(100);
        EXPECT_EQ(painted.intersects(titleArea().united(artistArea())), repaints);
    }
}

namespace {

// Adds nothing to its base; the name of its own makes this a separate test suite.
class OpenIslandMusicTest : public test::IslandViewsFixture {};

} // namespace

TEST_F(OpenIslandMusicTest, TheOpenIslandShowsTheMusicPageWholeInItsPageArea)
{
    context.pages = IslandPages::standard();
    IslandController controller{sources(), modules, prefs, pointer, NotchMetrics{190, 24, false}, IslandState::expanded};
    ExpandedIslandView view(controller, context, 10);
    view.resize(326, 176);
    auto *page = qobject_cast<MusicPage *>(view.pageWidget());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->titleText(), QStringLiteral("Nada en reproducción"));
    // Row, bar and controls fit above the tab bar: nothing is cut off.
    EXPECT_GE(view.pageRect().height(), MusicPage::contentHeight);
    // The button's geometry is relative to the page, so the page's position is added to compare it
    // with pageRect() and to find it in the picture of the whole view.
    const QRect controls = page->playPauseButton()->geometry().translated(page->pos());
    EXPECT_TRUE(view.pageRect().contains(QRectF(controls)));
    // Ends any running transition, so that the button is not measured half faded in.
    view.stepTransition(ContinuousClock::time_point::max());
    const QImage image = shot(view);
    EXPECT_GT(brightest(image, controls), 40); // the dimmed play symbol is there
}
