/*
 * Checks the expanded island: its tab bar, page switching, the lock over private pages, the header
 * buttons and the weather request on appearing. Most pages are replaced by plain coloured widgets,
 * so the pixel in the middle of the page area tells which one is showing. The view follows the
 * shared controller, preferences, module switches and lock, so tests change those and read the
 * view without refreshing it. Page factories are set in the fixture's constructor, before a view
 * is made from them.
 */
#include "island/expanded_island_view.h"

#include "design/pressable_button.h"
#include "lock/velta_lock.h"
#include "shelf/shelf_view.h"
#include "support/island_views_fixture.h"
#include "wait.h"
#include "weather/weather_store.h"

#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

using namespace velta;
using namespace Qt::StringLiterals;
using Page = IslandController::Page;

namespace {

// Counts the requests and does not call the base method, so no refresh is started by it.
class CountingWeather : public WeatherStore {
public:
    void refreshIfNeeded() override { ++requests; }
    int requests = 0;
};

// A page that fills its area with one colour, so a shot tells which page shows.
IslandPageFactory solid(QColor colour)
{
    // The colour is captured by value because the factory is called long after solid() has
    // returned. The page belongs to `parent`.
    return [colour](IslandController &, IslandContext &, QWidget *parent) {
        auto *page = new QWidget(parent);
        QPalette palette = page->palette();
        palette.setColor(QPalette::Window, colour);
        page->setPalette(palette);
        // Without this a plain child widget would not paint its palette's window colour.
        page->setAutoFillBackground(true);
        return page;
    };
}

// Shelf, clipboard and notes share one colour below: tests tell them apart from music, timer and
// the locked view, but not from one another.
const QColor musicColour(200, 0, 0);
const QColor shelfColour(0, 200, 0);
const QColor lockedColour(0, 0, 200);
const QColor timerColour(200, 200, 0);

class ExpandedIslandViewTest : public test::IslandViewsFixture {
protected:
    // Has to stand before the controller, which is handed its address while the members are being
    // initialised.
    CountingWeather weather;
    IslandController controller{sources(&weather), modules, prefs, pointer, NotchMetrics{190, 24, false},
                                IslandState::expanded};

    ExpandedIslandViewTest()
    {
        // The equalizer page is not replaced; the tests expect black at its centre.
        context.pages.music = solid(musicColour);
        context.pages.shelf = solid(shelfColour);
        context.pages.clipboard = solid(shelfColour);
        context.pages.notes = solid(shelfColour);
        context.pages.timer = solid(timerColour);
        context.pages.locked = solid(lockedColour);
    }

    std::unique_ptr<ExpandedIslandView> makeView()
    {
        auto view = std::make_unique<ExpandedIslandView>(controller, context, 10);
        view->resize(326, 176);
        return view;
    }

    // The colour in the middle of the page area.
    static QColor pageColour(ExpandedIslandView &view)
    {
        // Ends any running page transition; otherwise the pixel could be a blend of the old page
        // and the new one.
        view.stepTransition(ContinuousClock::time_point::max());
        return test::IslandViewsFixture::shot(view).pixelColor(view.pageRect().center().toPoint());
    }

    // Clicks `button` and waits until its press has sprung back: until then it draws its
    // label scaled and dimmed, by however far a loaded machine let the spring move.
    static void click(PressableButton *button)
    {
        QTest::mouseClick(button, Qt::LeftButton);
        // The check is on the press animation, not on the result of the click, so callers still
        // verify what the button did.
        EXPECT_TRUE(test::waitUntil([&] { return button->pressedAmount() == 0; })) << "the press never sprang back";
    }

    static QStringList labels(const std::vector<ExpandedIslandView::Tab> &tabs)
    {
        QStringList out;
        for (const auto &tab : tabs)
            out << tab.label;
        return out;
    }
};

} // namespace

TEST_F(ExpandedIslandViewTest, TabsFollowTheModuleSwitchesAndASingleTabHasNoBar)
{
    struct Case {
        std::vector<VeltaModule> off;
        QStringList labels;
    };
    // Switching off nextEvent and portal removes no tab: the second case loses the clipboard
    // alone. Music has no switch in these lists and remains as the last tab.
    const std::vector<Case> cases{
        {{}, {u"Música"_s, u"Tablero"_s, u"Portapapeles"_s, u"Nota de voz"_s, u"Temporizador"_s}},
        {{VeltaModule::clipboard, VeltaModule::nextEvent, VeltaModule::portal}, {u"Música"_s, u"Tablero"_s, u"Nota de voz"_s, u"Temporizador"_s}},
        {{VeltaModule::shelf, VeltaModule::clipboard, VeltaModule::voiceNotes}, {u"Música"_s, u"Temporizador"_s}},
        {{VeltaModule::shelf, VeltaModule::clipboard, VeltaModule::voiceNotes, VeltaModule::timer}, {u"Música"_s}},
    };
    for (const Case &c : cases) {
        for (VeltaModule m : allVeltaModules)
            modules.set(m, true);
        for (VeltaModule m : c.off)
            modules.set(m, false);
        auto view = makeView();
        EXPECT_EQ(labels(view->tabs()), c.labels);
        // With a single tab there is nothing to choose, so no buttons are made.
        const size_t buttons = c.labels.size() >= 2 ? size_t(c.labels.size()) : 0;
        // Has to be fatal, because the loop below indexes the buttons by this count.
        ASSERT_EQ(view->tabButtons().size(), buttons);
        for (size_t i = 0; i < buttons; ++i) {
            EXPECT_EQ(view->tabButtons()[i]->toolTip(), c.labels[qsizetype(i)]);
            EXPECT_EQ(view->tabButtons()[i]->accessibleName(), c.labels[qsizetype(i)]);
        }
        // The page reaches the bottom when there is no tab bar; otherwise the bar takes 34.
        EXPECT_DOUBLE_EQ(view->pageRect().bottom(), buttons ? 176 - 34 : 176);
        EXPECT_DOUBLE_EQ(view->pageRect().top(), 32);
        EXPECT_DOUBLE_EQ(view->pageRect().left(), 24);
    }
}

TEST_F(ExpandedIslandViewTest, TheGlassToggleTakesItsPlaceWhenTheHiddenViewIsFirstShown)
{
    // Hidden, the view measures no text (that would load the fonts at launch); shown, the
    // toggle sits where a view laid out from the start puts it.
    auto laidOut = makeView();
    // The shot serves to get this view laid out; its geometry is the reference for the other one.
    test::IslandViewsFixture::shot(*laidOut);
    QWidget window;
    window.resize(326, 176);
    auto *view = new ExpandedIslandView(controller, context, 10, &window);
    // Hidden explicitly, so showing the window does not show the view along with it.
    view->hide();
    view->setGeometry(0, 0, 326, 176);
    window.show();
    prefs.setGlassStyle(Preferences::GlassStyle::velta); // the header changes while hidden
    view->show();
    // Both views read the same preferences, so they end with the same style and their toggles can
    // be compared.
    EXPECT_EQ(view->glassToggle()->geometry(), laidOut->glassToggle()->geometry());
    // Equal geometry would also hold if both toggles were too narrow, so the width must exceed 27
    // as well.
    EXPECT_GT(view->glassToggle()->width(), 6 + 11 + 4 + 6);
}

TEST_F(ExpandedIslandViewTest, TheSelectedTabShowsItsCapsuleAndChoosingATabSwitchesThePage)
{
    auto view = makeView();
    EXPECT_EQ(pageColour(*view), musicColour);
    // These pointers are used again after the page has changed, so choosing a tab must keep the
    // existing buttons.
    PressableButton *music = view->tabButtons()[0];
    PressableButton *shelf = view->tabButtons()[1];
    auto capsule = [&](PressableButton *b) {
        // Left end of the capsule, clear of the symbol.
        return test::IslandViewsFixture::shot(*view).pixelColor(b->geometry().left() + 4, b->geometry().center().y());
    };
    EXPECT_EQ(capsule(music), QColor(41, 41, 41));
    EXPECT_EQ(capsule(shelf), QColor(Qt::black));
    EXPECT_TRUE(music->isChecked());

    // click() waits for the press to spring back, which the exact colours read below depend on.
    click(shelf);
    EXPECT_EQ(controller.page(), Page::shelf);
    EXPECT_EQ(pageColour(*view), shelfColour);
    EXPECT_EQ(capsule(music), QColor(Qt::black));
    EXPECT_EQ(capsule(shelf), QColor(41, 41, 41));
    EXPECT_FALSE(music->isChecked());

    // Switching the shelf off takes its tab, not its page.
    modules.set(VeltaModule::shelf, false);
    EXPECT_EQ(labels(view->tabs()).indexOf(QStringLiteral("Tablero")), -1);
    EXPECT_EQ(pageColour(*view), shelfColour);
    // Fetched afresh, since the set of tabs has just changed. No tab is left for the page on
    // screen, so none may be marked as selected.
    for (PressableButton *b : view->tabButtons())
        EXPECT_FALSE(b->isChecked()) << b->toolTip().toStdString();
}

TEST_F(ExpandedIslandViewTest, ThePrivatePagesShowTheLockedViewWhileTheLockIsOnAndLocked)
{
    auto view = makeView();
    VeltaLock &lock = *services->lock;
    // Locked but not switched on: the locked state alone hides nothing, as the first loop shows.
    ASSERT_TRUE(lock.isLocked()); // locked at every launch
    // The equalizer stands last on purpose of the checks below: each loop ends on it, and its
    // colour is expected right after the lock is switched on or off.
    const std::vector<std::pair<Page, QColor>> unlockedPages{
        {Page::music, musicColour}, {Page::shelf, shelfColour}, {Page::clipboard, shelfColour},
        {Page::notes, shelfColour}, {Page::timer, timerColour}, {Page::equalizer, QColor(Qt::black)}};
    for (auto [page, colour] : unlockedPages) {
        controller.setPage(page);
        EXPECT_EQ(pageColour(*view), colour) << int(page);
        EXPECT_FALSE(view->showsLockedView());
    }
    // Switching the lock on replaces the page on screen at once.
    lock.setEnabled(true);
    EXPECT_EQ(pageColour(*view), QColor(Qt::black)); // the equalizer page is never locked
    for (auto [page, colour] : unlockedPages) {
        controller.setPage(page);
        const bool locked = page == Page::shelf || page == Page::clipboard || page == Page::notes;
        EXPECT_EQ(pageColour(*view), locked ? lockedColour : colour) << int(page);
        // Asked separately from the colour, so the answer of showsLockedView() has to agree with
        // what is drawn.
        EXPECT_EQ(view->showsLockedView(), locked);
    }
    // Switching the lock off is enough to bring the private pages back; no unlocking is done.
    lock.setEnabled(false);
    EXPECT_EQ(pageColour(*view), QColor(Qt::black));
    controller.setPage(Page::notes);
    EXPECT_EQ(pageColour(*view), shelfColour);
}

TEST_F(ExpandedIslandViewTest, TheGlassToggleCyclesToBlueAndBackWithItsTooltip)
{
    auto view = makeView();
    PressableButton *glass = view->glassToggle();
    // Looks for one strongly blue pixel in the left 20 columns of the toggle. Requiring little red
    // keeps white and grey from counting.
    auto dropIsBlue = [&] {
        const QImage image = test::IslandViewsFixture::shot(*view);
        const QRect r = glass->geometry();
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x < r.left() + 20; ++x)
                if (const QColor c = image.pixelColor(x, y); c.blue() > 180 && c.red() < 60)
                    return true;
        return false;
    };
    EXPECT_EQ(glass->accessibleName(), QStringLiteral("Cristal azul"));

    // Set by hand because the buttons' cycle does not return to it: from dark a click goes to
    // velta, and the next one to clear.
    prefs.setGlassStyle(Preferences::GlassStyle::dark);
    EXPECT_EQ(glass->toolTip(), QStringLiteral("Cristal azul de Velta"));
    EXPECT_FALSE(glass->isChecked());
    EXPECT_FALSE(dropIsBlue());
    click(glass);
    EXPECT_EQ(prefs.glassStyle(), Preferences::GlassStyle::velta);
    EXPECT_EQ(glass->toolTip(), QStringLiteral("Volver al cristal transparente"));
    EXPECT_TRUE(glass->isChecked());
    EXPECT_TRUE(dropIsBlue());
    click(glass);
    EXPECT_EQ(prefs.glassStyle(), Preferences::GlassStyle::clear);
    EXPECT_EQ(glass->toolTip(), QStringLiteral("Cristal azul de Velta"));
    EXPECT_FALSE(dropIsBlue());
}

TEST_F(ExpandedIslandViewTest, TheEqualizerButtonOpensTheEqualizerAndReturnsToMusic)
{
    auto view = makeView();
    PressableButton *eq = view->equalizerButton();
    // White at 75 %: 0.75 × 255 is about 191.
    const QColor dim(255, 255, 255, 191);
    EXPECT_EQ(eq->toolTip(), QStringLiteral("Ecualizador"));
    EXPECT_EQ(eq->accessibleName(), QStringLiteral("Ecualizador"));
    EXPECT_EQ(view->equalizerColour(), dim);

    // A plain click without the wait is enough, since the checks read properties and no pixels.
    QTest::mouseClick(eq, Qt::LeftButton);
    EXPECT_EQ(controller.page(), Page::equalizer);
    EXPECT_EQ(eq->toolTip(), QStringLiteral("Volver a la música"));
    EXPECT_EQ(eq->accessibleName(), QStringLiteral("Volver a la música"));
    EXPECT_EQ(view->equalizerColour(), store.accent());
    EXPECT_TRUE(view->tabButtons()[0]->isChecked()); // music counts as selected

    QTest::mouseClick(eq, Qt::LeftButton);
    EXPECT_EQ(controller.page(), Page::music);
    EXPECT_EQ(view->equalizerColour(), dim);

    // A switched-on equalizer colours the symbol on the music page too.
    EQSettings on = store.equalizer();
    // Works on a copy of the current settings, so the gains stay as they were.
    on.enabled = true;
    store.setEqualizer(on);
    EXPECT_EQ(view->equalizerColour(), store.accent());
    // If the accent equalled the dim white, the colour checks above would prove nothing.
    EXPECT_NE(store.accent(), dim);
    // Without a source player the right half holds the equalizer button alone.
    EXPECT_TRUE(view->sourceIconRect().isEmpty());
    // Beside the notch each half is (326 - 20 - 190) / 2 = 58 wide, so its centre lies 29 in from
    // the right margin: 326 - 10 - 29 = 287. The tolerance of 1 covers whole-pixel geometry.
    EXPECT_NEAR(eq->geometry().center().x(), 326 - 10 - (326 - 20 - 190) / 4.0, 1);
}

TEST_F(ExpandedIslandViewTest, EachAppearanceWithoutATrackAsksForTheWeatherOnce)
{
    auto view = makeView();
    // Building the view asks for nothing; it is being shown that triggers the request.
    EXPECT_EQ(weather.requests, 0);
    view->show();
    EXPECT_EQ(weather.requests, 1);
    view->hide();
    view->show();
    EXPECT_EQ(weather.requests, 2);
    view->hide();
    // Loaded while the view is hidden, so the next appearance finds a track and the count stays at
    // 2.
    store.setInfo(NowPlayingInfo{"Canción", "Banda", "Disco", 200, 10, true, std::nullopt});
    view->show();
    EXPECT_EQ(weather.requests, 2);
}

TEST_F(ExpandedIslandViewTest, TheShelfPageFollowsADragOverTheNotch)
{
    QWidget parent;
    const IslandPages standard = IslandPages::standard();
    auto *page = qobject_cast<ShelfView *>(standard.shelf(controller, context, &parent));
    // The cast gives null if the factory returns another kind of widget, and the pointer is used
    // right below.
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(page->dropTargeted());
    controller.setDropTargeted(true);
    EXPECT_TRUE(page->dropTargeted());

    // A page made during a drag starts targeted.
    auto *later = qobject_cast<ShelfView *>(standard.shelf(controller, context, &parent));
    ASSERT_NE(later, nullptr);
    // No change is signalled after this page is made, so it must have read the controller's state
    // while being built.
    EXPECT_TRUE(later->dropTargeted());
    controller.setDropTargeted(false);
    EXPECT_FALSE(page->dropTargeted());
    EXPECT_FALSE(later->dropTargeted());
}
