/*
 * Opens the island window on a real X display and checks who gets the keyboard, sending keys and
 * pointer moves through xdotool and judging the focus ring from screen pixels. The fixture joins
 * controller, window and global shortcut, so that a key press travels from the X server through
 * the shortcut to the controller and shows up in the window's focus. Input arrives asynchronously,
 * so the tests poll for each expected change before they send input that depends on it. Two tests
 * open the island by shortcut, one by hovering, where the keys must pass it by.
 */
#include "island/island_window.h"

#include "design/pressable_button.h"
#include "island/expanded_island_view.h"
#include "island/island_root_view.h"
#include "platform/linux/x11/x11_hot_key_backend.h"
#include "platform/linux/x11/x11_pointer_state.h"
#include "shell/global_shortcut_manager.h"
#include "timer/timer_store.h"
#include "support/island_views_fixture.h"
#include "wait.h"
#include "x11_display.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QTest>

#include <algorithm>

using namespace velta;

namespace {

bool keys(const QString &key)
{
    // The key enters at the X server, not as a Qt event posted to a widget, so grabs and the real
    // input focus decide who receives it. A true result doesn't mean that the program has handled
    // it yet.
    return test::xdotool({QStringLiteral("key"), key});
}

bool ringBlue(QRgb c)
{
    // The red limit rejects white and light greys, and the green floor rejects a pure blue: (0,
    // 122, 255) passes, (255, 255, 255) and (0, 0, 255) don't.
    return qBlue(c) > 180 && qRed(c) < 120 && qGreen(c) > 60;
}

// The focus ring around a widget, as seen on the screen: blue along the middle of its
// top and bottom edges, two pixels out.
bool ringSeenAround(const QWidget *widget)
{
    // Window 0 is the whole screen, so whatever covers the ring hides it here too. Global
    // coordinates index the image directly, which holds for a screen at the origin with one image
    // pixel per unit.
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QRect r(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    const int x = r.center().x();
    auto blueNear = [&](int y) {
        // One row of tolerance on either side: for a target row of 8, rows 7, 8 and 9 are tried
        // and one blue pixel is enough.
        for (int dy = -1; dy <= 1; ++dy)
            if (ringBlue(shot.pixel(x, y + dy)))
                return true;
        return false;
    };
    // QRect::bottom() is the last row inside the rectangle, so both probes lie equally far out: a
    // widget at top 10 with height 20 has bottom 29, and rows 8 and 31 are the targets.
    return blueNear(r.top() - 2) && blueNear(r.bottom() + 2);
}

class IslandKeyboardX11Test : public test::IslandViewsFixture {
protected:
    // Members are destroyed in reverse order: the shortcut, whose action uses the controller, goes
    // first, then the window, then the controller, and last the context and pointer state they
    // were given. Keep this order when adding one.
    X11PointerState realPointer;
    IslandContext fullContext{store, *services, IslandPages::standard()};
    std::unique_ptr<IslandController> controller;
    std::unique_ptr<IslandWindow> window;
    std::unique_ptr<GlobalShortcutManager> shortcut;

    void start()
    {
        prefs.setCloseDelay(0.1);
        // Parks the pointer away from the top centre before the window exists, so that hovering
        // can't open the island ahead of the shortcut.
        ASSERT_TRUE(test::xdotool({QStringLiteral("mousemove"), QStringLiteral("100"), QStringLiteral("600")}));
        QScreen *screen = QGuiApplication::primaryScreen();
        controller = std::make_unique<IslandController>(sources(), modules, prefs, realPointer,
                                                         NotchMetrics::of(ScreenInfo::of(*screen)));
        window = std::make_unique<IslandWindow>(*controller, ScreenInfo::of(*screen), &fullContext);
        window->show();
        controller->startTracking();
        // As the application wires it: the shortcut toggles the island.
        shortcut = std::make_unique<GlobalShortcutManager>(std::make_unique<X11HotKeyBackend>(), defaults);
        // The action is in place before the combination is set, so no press can arrive without
        // one.
        shortcut->setAction([this] { controller->toggle(); });
        shortcut->set(*shortcut->combo());
        // A refused combination stops here with its error; otherwise it would show only later, as
        // an island that never opens.
        ASSERT_EQ(shortcut->error(), std::nullopt);
        ASSERT_TRUE(test::waitUntil([&] { return window->isVisible(); }));
    }

    ExpandedIslandView *expanded() const { return window->rootView()->expandedView(); }
};

} // namespace

TEST_F(IslandKeyboardX11Test, AltSpaceGivesTheIslandTheKeyboardTabReachesEveryTabAndEscapeClosesIt)
{
    VELTA_REQUIRE_X11();
    start();
    ASSERT_TRUE(keys(QStringLiteral("alt+space")));
    ASSERT_TRUE(test::waitUntil([&] { return controller->state() == IslandState::expanded; }));
    EXPECT_TRUE(controller->keyboardOpen());
    ASSERT_TRUE(test::waitUntil([&] { return window->keyboardFocus() != nullptr; }))
        << "the island has the keyboard, its first control the focus";
    // Focus can change before the ring is painted, so the screen is polled, with a longer limit.
    EXPECT_TRUE(test::waitUntil([&] { return ringSeenAround(window->keyboardFocus()); }, 10000))
        << "a visible ring marks the focus";

    const std::vector<PressableButton *> &tabs = expanded()->tabButtons();
    ASSERT_EQ(tabs.size(), 5u) << "music and the four modules' pages";
    QSet<QWidget *> reached;
    // Tab may also stop at controls that aren't tabs; those use up a press but aren't counted. The
    // limit of 40 ends the loop if some tab is never reached.
    for (int press = 0; press < 40 && reached.size() < int(tabs.size()); ++press) {
        QWidget *before = window->keyboardFocus();
        ASSERT_TRUE(keys(QStringLiteral("Tab")));
        // Waiting for a different, non-null focus ties each press to one move, so no stop is
        // skipped unseen.
        ASSERT_TRUE(test::waitUntil([&] { return window->keyboardFocus() && window->keyboardFocus() != before; }))
            << "Tab moves the focus, press " << press;
        QWidget *now = window->keyboardFocus();
        if (std::find(tabs.begin(), tabs.end(), now) != tabs.end() && !reached.contains(now)) {
            reached.insert(now);
            EXPECT_TRUE(test::waitUntil([&] { return ringSeenAround(now); }, 10000))
                << "the ring around tab " << now->accessibleName().toStdString();
        }
    }
    EXPECT_EQ(reached.size(), int(tabs.size())) << "Tab reaches every tab";

    // From the last tab, the arrows walk the tabs and Return presses the one with the focus.
    for (int press = 0; press < 40 && window->keyboardFocus() != tabs.back(); ++press) {
        QWidget *before = window->keyboardFocus();
        ASSERT_TRUE(keys(QStringLiteral("Tab")));
        ASSERT_TRUE(test::waitUntil([&] { return window->keyboardFocus() && window->keyboardFocus() != before; }));
    }
    QWidget *onTab = window->keyboardFocus();
    ASSERT_TRUE(std::find(tabs.begin(), tabs.end(), onTab) != tabs.end());
    ASSERT_TRUE(keys(QStringLiteral("Left")));
    ASSERT_TRUE(test::waitUntil([&] { return window->keyboardFocus() != onTab; }));
    ASSERT_TRUE(keys(QStringLiteral("Down")));
    ASSERT_TRUE(test::waitUntil([&] { return window->keyboardFocus() == onTab; })) << "Down goes forward again";
    const IslandController::Page lastTab = IslandController::Page::timer;
    ASSERT_EQ(onTab, tabs.back());
    ASSERT_TRUE(keys(QStringLiteral("Return")));
    EXPECT_TRUE(test::waitUntil([&] { return controller->page() == lastTab; })) << "Return presses the tab";
    // Space presses too: the first tab, music, one step round.
    ASSERT_TRUE(keys(QStringLiteral("Left")));
    // With five tabs this is index 3, the one before the last. Its page differs from the timer
    // page that Return has just chosen, so a Space that did nothing would be noticed.
    ASSERT_TRUE(test::waitUntil([&] { return window->keyboardFocus() == tabs[tabs.size() - 2]; }));
    ASSERT_TRUE(keys(QStringLiteral("space")));
    EXPECT_TRUE(test::waitUntil([&] { return controller->page() == IslandController::Page::notes; }))
        << "Space presses the tab";

    ASSERT_TRUE(keys(QStringLiteral("Escape")));
    EXPECT_TRUE(test::waitUntil([&] { return controller->state() != IslandState::expanded; }));
    // Read without waiting: the flag must already be cleared once the state has left expanded.
    EXPECT_FALSE(controller->keyboardOpen());
    EXPECT_TRUE(test::waitUntil([&] { return QGuiApplication::focusWindow() == nullptr; }))
        << "the keyboard is given back";

    // And the shortcut opens it again.
    ASSERT_TRUE(keys(QStringLiteral("alt+space")));
    EXPECT_TRUE(test::waitUntil([&] { return controller->state() == IslandState::expanded; }));
    ASSERT_TRUE(keys(QStringLiteral("Escape")));
    EXPECT_TRUE(test::waitUntil([&] { return controller->state() != IslandState::expanded; }));
}

// Opened by the keyboard while a timer runs, the focus lands on the shown page's tab, not
// on the timer's cancel button: a Return meant for another window cancels nothing.
TEST_F(IslandKeyboardX11Test, OpenedWhileATimerRunsTheFocusIsOnATabAndReturnCancelsNothing)
{
    VELTA_REQUIRE_X11();
    // Started before the window is built, so the timer is already running when the island first
    // opens.
    services->timer->start(10, TimerStore::Phase::countdown);
    start();
    ASSERT_TRUE(keys(QStringLiteral("alt+space")));
    ASSERT_TRUE(test::waitUntil([&] { return controller->state() == IslandState::expanded; }));
    ASSERT_TRUE(test::waitUntil([&] { return window->keyboardFocus() != nullptr; }));
    const std::vector<PressableButton *> &tabs = expanded()->tabButtons();
    // The cast gives null for a focused widget of another kind, and null isn't among the tabs, so
    // the search below fails for it as well.
    auto *focused = qobject_cast<PressableButton *>(window->keyboardFocus());
    ASSERT_TRUE(std::find(tabs.begin(), tabs.end(), focused) != tabs.end())
        << "the focus is on " << window->keyboardFocus()->accessibleName().toStdString();
    EXPECT_TRUE(focused->isSelected()) << "the tab of the page shown";

    const IslandController::Page shown = controller->page();
    ASSERT_TRUE(keys(QStringLiteral("Return")));
    // The expected result is that nothing changes, which can't be polled for, so a fixed wait
    // gives a wrong effect time to appear.
    QTest::qWait(300); // the press's animation, had it pressed anything
    EXPECT_TRUE(services->timer->isRunning()) << "Return cancelled the timer";
    EXPECT_EQ(controller->page(), shown);
    ASSERT_TRUE(keys(QStringLiteral("Escape")));
    EXPECT_TRUE(test::waitUntil([&] { return controller->state() != IslandState::expanded; }));
}

TEST_F(IslandKeyboardX11Test, OpenedByThePointerTheIslandTakesNoKeys)
{
    VELTA_REQUIRE_X11();
    start();
    ASSERT_TRUE(test::xdotool({QStringLiteral("mousemove"), QStringLiteral("720"), QStringLiteral("10")}));
    ASSERT_TRUE(test::waitUntil([&] { return controller->state() == IslandState::expanded; }));
    EXPECT_FALSE(controller->keyboardOpen());
    // Either key would leave a trace if the island received it: Tab by focusing a control, Escape
    // by closing it.
    ASSERT_TRUE(keys(QStringLiteral("Tab")));
    ASSERT_TRUE(keys(QStringLiteral("Escape")));
    // The keys went elsewhere: still open, nothing focused. The next pointer move is
    // seen after the keys, so waiting on it orders the check after them.
    ASSERT_TRUE(test::xdotool({QStringLiteral("mousemove"), QStringLiteral("721"), QStringLiteral("11")}));
    // One pixel on from (720, 10) in both directions is a new position, so the old one can't
    // satisfy this wait, and the pointer still rests over the open island.
    ASSERT_TRUE(test::waitUntil([&] { return realPointer.position() == QPointF(721, 11); }));
    QTest::qWait(100);
    EXPECT_EQ(controller->state(), IslandState::expanded);
    EXPECT_EQ(window->keyboardFocus(), nullptr);
    EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);
}
