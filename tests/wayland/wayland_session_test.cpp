#include "clipboard/clipboard_store.h"
#include "lyrics/lyrics_stage.h"
#include "lyrics/stage_window.h"
#include "music/now_playing_store.h"
#include "layer_island.h"
#include "velta_process.h"
#include "shell/modules.h"
#include "platform/idle_time.h"
#include "platform/linux/qt/qt_screen_capture.h"
#include "platform/linux/wayland/wayland_idle_time.h"
#include "platform/linux/x11/x11_hot_key_backend.h"
#include "platform/pasteboard.h"
#include "platform/window_system.h"

#include "private_bus.h"
#include "sharpness.h"
#include "support/memory_secret_store.h"
#include "support/settings_fixture.h"
#include "wait.h"
#include "wayland_session.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>

using namespace velta;
using velta::test::IslandKind;
using velta::test::VeltaProcess;

namespace {

constexpr int centreX = 720;

// How far the island reaches down column `x`: the run of dark pixels from the top edge
// (the backgrounds here are grey or white).
int islandHeight(test::SwaySession &sway, int x)
{
    const QImage shot = sway.screenshot({x, 0, 1, 260});
    if (shot.isNull())
        return -1;
    int y = 0;
    while (y < shot.height() && qGray(shot.pixel(0, y)) < 60)
        ++y;
    return y;
}

bool waitForHeight(test::SwaySession &sway, bool open)
{
    // Columns clear of the pointer, which is drawn into the picture, and of the open
    // island's text: inside the resting body, and inside the open island's right margin.
    int seen = -1, margin = -1;
    const bool ok = test::waitUntil(
        [&] {
            seen = islandHeight(sway, centreX - 50);
            margin = islandHeight(sway, centreX + 145);
            return open ? margin > 150 : seen > 10 && seen < 40 && margin == 0;
        },
        15000);
    if (!ok)
        ADD_FAILURE() << "the island's body reaches " << seen << " px down, its margin " << margin << ", expected it " << (open ? "open" : "resting");
    return ok;
}

const char *kindName(IslandKind kind)
{
    return kind == IslandKind::layerShell ? "layer-shell island" : "XWayland island";
}

// Where the resting body runs along row `y` of a screenshot: its first and last dark
// pixel around the column `centre`.
std::pair<int, int> darkRun(const QImage &row, int centre)
{
    int left = centre, right = centre;
    while (left > 0 && qGray(row.pixel(left - 1, 0)) < 60)
        --left;
    while (right + 1 < row.width() && qGray(row.pixel(right + 1, 0)) < 60)
        ++right;
    return {left, right};
}

class WaylandSessionTest : public test::SettingsFixture {
protected:
    test::SwaySession &sway() { return *test::swaySession; }

    // A Wayland-native terminal filling the output, white, with the keyboard focus.
    bool openWaylandWindow()
    {
        return sway().launch(QStringLiteral("foot -o colors.background=ffffff -- sleep 600"), QStringLiteral("foot"));
    }

    // The resting island appears, and the pointer over it opens it.
    bool openByHover()
    {
        return waitForHeight(sway(), false) && sway().movePointer(centreX, 10) && waitForHeight(sway(), true);
    }

    // The same terminal running the shell line `command`, where %1 names a file it may
    // write (what it reports of its input); that file's path, empty when it did not open.
    QString openReportingTerminal(const QString &command)
    {
        const QString folder = sway().sharedFolder();
        if (folder.isEmpty())
            return {};
        const QString report = folder + QStringLiteral("/report");
        QFile script(folder + QStringLiteral("/report.sh"));
        if (!script.open(QIODevice::WriteOnly))
            return {};
        script.write(command.arg(report).toUtf8() + "; sleep 600\n");
        script.close();
        if (!sway().launch(QStringLiteral("foot -o colors.background=ffffff -- sh ") + script.fileName(),
                           QStringLiteral("foot")))
            return {};
        return report;
    }
};

} // namespace

TEST_F(WaylandSessionTest, APlainLaunchMakesTheIslandALayerSurfaceAtTheTopCentreAboveWaylandWindows)
{
    VELTA_REQUIRE_SWAY();
    ASSERT_TRUE(openWaylandWindow());
    VeltaProcess velta;
    ASSERT_TRUE(waitForHeight(sway(), false));
    // Qt's windows stay on XWayland; the island is the compositor's own surface.
    EXPECT_TRUE(velta.output().contains(QStringLiteral("running on XWayland"))) << velta.output().toStdString();
    EXPECT_TRUE(velta.output().contains(QStringLiteral("layer-shell surface"))) << velta.output().toStdString();

    // The body is centred on the screen: as much of it left of the centre as right.
    const auto [left, right] = darkRun(sway().screenshot({0, 12, 1440, 1}), centreX);
    EXPECT_NEAR(left + right, 2 * centreX, 2) << "from " << left << " to " << right;
    EXPECT_NEAR(right - left + 1, 190, 12);
    // Not a window of the tiling tree.
    EXPECT_FALSE(sway().swaymsg({QStringLiteral("-t"), QStringLiteral("get_tree")}).contains(QStringLiteral("velta")));
}

TEST_F(WaylandSessionTest, WithoutTheCompositorsSocketTheIslandIsAnXWaylandWindowAndSaysSo)
{
    VELTA_REQUIRE_SWAY();
    VeltaProcess velta(IslandKind::xwayland);
    ASSERT_TRUE(waitForHeight(sway(), false));
    EXPECT_TRUE(test::waitUntil([&] { return velta.output().contains(QStringLiteral("XWayland window")); }))
        << velta.output().toStdString();
    const auto [left, right] = darkRun(sway().screenshot({0, 12, 1440, 1}), centreX);
    EXPECT_NEAR(left + right, 2 * centreX, 2) << "from " << left << " to " << right;
}

TEST_F(WaylandSessionTest, HoverOpensTheIslandAndLeavingOntoAWaylandWindowClosesIt)
{
    VELTA_REQUIRE_SWAY();
    ASSERT_TRUE(openWaylandWindow());
    for (IslandKind kind : {IslandKind::layerShell, IslandKind::xwayland}) {
        SCOPED_TRACE(kindName(kind));
        VeltaProcess velta(kind);
        ASSERT_TRUE(waitForHeight(sway(), false));
        // The compositor tells the surface each time; XWayland keeps reporting the
        // pointer where it last saw it, over the island.
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(sway().movePointer(centreX, 10));
            ASSERT_TRUE(waitForHeight(sway(), true));
            ASSERT_TRUE(sway().movePointer(centreX, 600));
            EXPECT_TRUE(waitForHeight(sway(), false)) << "round " << round;
        }
    }
}

TEST_F(WaylandSessionTest, ClicksBesideTheIslandReachTheWaylandWindowBelow)
{
    VELTA_REQUIRE_SWAY();
    // A terminal that writes the mouse reports it is sent to a file.
    const QString clicks = openReportingTerminal(QStringLiteral("printf '\\033[?1000h'; stty raw -echo; head -c 6 > %1"));
    ASSERT_FALSE(clicks.isEmpty());
    VeltaProcess velta;
    ASSERT_TRUE(waitForHeight(sway(), false));
    QTest::qWait(300); // the terminal has switched its mouse reports on

    // Within the island's surface, well beside the resting island.
    ASSERT_TRUE(sway().movePointer(centreX + 180, 100));
    ASSERT_TRUE(sway().click());
    EXPECT_TRUE(test::waitUntil([&] { return QFileInfo(clicks).size() >= 6; }, 5000))
        << "the terminal below got no click";
    EXPECT_TRUE(waitForHeight(sway(), false));
}

TEST_F(WaylandSessionTest, AClickOnATabOfTheOpenLayerShellIslandSwitchesThePage)
{
    VELTA_REQUIRE_SWAY();
    ASSERT_TRUE(openWaylandWindow());
    VeltaProcess velta;
    ASSERT_TRUE(openByHover());

    // The tab bar: the chosen tab sits on a lighter pill, left of its symbol.
    const QPoint musicPill(centreX - 90, 157), shelfPill(centreX - 30, 157);
    auto pillLit = [&](QPoint at) { return qGray(sway().screenshot({at.x(), at.y(), 1, 1}).pixel(0, 0)) > 45; };
    ASSERT_TRUE(test::waitUntil([&] { return pillLit(musicPill) && !pillLit(shelfPill); }));
    ASSERT_TRUE(sway().movePointer(shelfPill.x() + 8, shelfPill.y()));
    ASSERT_TRUE(sway().click());
    EXPECT_TRUE(test::waitUntil([&] { return pillLit(shelfPill) && !pillLit(musicPill); }))
        << "the shelf's tab is not the chosen one";
    EXPECT_TRUE(waitForHeight(sway(), true)) << "the island stays open";
}

TEST_F(WaylandSessionTest, TheWheelOverTheTimersMinutesStepsThem)
{
    VELTA_REQUIRE_SWAY();
    ASSERT_TRUE(openWaylandWindow());
    VeltaProcess velta;
    ASSERT_TRUE(openByHover());
    const QPoint timerTab(centreX + 76, 157);
    ASSERT_TRUE(sway().movePointer(timerTab.x(), timerTab.y()));
    ASSERT_TRUE(sway().click());
    ASSERT_TRUE(sway().movePointer(centreX - 80, 103)); // over the stepper
    // The minutes' label ("10 min") left of the stepper's arrows.
    const QRect minutes(centreX - 145, 94, 60, 18);
    // The page has come in and holds still: white text on the island's dark grey (not the
    // terminal's white, before the island has opened), the same for a whole second. Under
    // load the page's entrance draws few frames a second, and two screenshots in a row
    // often see one frame of it.
    auto islandText = [](const QImage &shot) {
        int bright = 0, dark = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                bright += qGray(shot.pixel(x, y)) > 200;
                dark += qGray(shot.pixel(x, y)) < 80;
            }
        return bright > 20 && dark > shot.width() * shot.height() / 2;
    };
    QImage before;
    QElapsedTimer still;
    ASSERT_TRUE(test::waitUntil([&] {
        const QImage shot = sway().screenshot(minutes);
        if (shot.isNull() || shot != before || !islandText(shot)) {
            before = shot;
            still.start();
            return false;
        }
        return still.elapsed() >= 1000;
    }));

    // How many pixels of the label differ clearly from before (a rolled digit may come to
    // rest a fraction of a pixel off).
    auto changed = [&] {
        const QImage now = sway().screenshot(minutes);
        if (now.size() != before.size())
            return -1;
        int differing = 0;
        for (int y = 0; y < now.height(); ++y)
            for (int x = 0; x < now.width(); ++x)
                differing += std::abs(qGray(now.pixel(x, y)) - qGray(before.pixel(x, y))) > 60;
        return differing;
    };
    // Each notch is undone by one click on the opposite arrow (a click steps exactly one):
    // a notch lost leaves the label as it was, a notch doubled leaves it off by one.
    const QPoint upArrow(centreX - 69, 97), downArrow(centreX - 69, 109); // the arrows' halves
    for (const auto &[notches, undo] : {std::pair{-1, downArrow}, {1, upArrow}}) {
        SCOPED_TRACE(notches < 0 ? "a notch up, the down arrow" : "a notch down, the up arrow");
        ASSERT_TRUE(sway().movePointer(centreX - 80, 103)); // over the stepper
        ASSERT_TRUE(sway().scroll(notches));
        EXPECT_TRUE(test::waitUntil([&] { return changed() > 10; })) << "the minutes did not change";
        ASSERT_TRUE(sway().movePointer(undo.x(), undo.y()));
        ASSERT_TRUE(sway().click());
        EXPECT_TRUE(test::waitUntil([&] { return changed() == 0; })) << "not back at 10 min: " << changed() << " differ";
    }
}

TEST_F(WaylandSessionTest, AnOutputChangeReCentresTheIslandAndDrawsItAtTheOutputsScale)
{
    VELTA_REQUIRE_SWAY();
    VeltaProcess velta;
    ASSERT_TRUE(waitForHeight(sway(), false));
    ASSERT_TRUE(sway().movePointer(100, 800));
    const QString output = QStringLiteral("HEADLESS-1");
    // Whether the resting body, `width` wide, runs centred along the screenshot `row`.
    auto centredIn = [](const QImage &row, int width) {
        if (row.isNull())
            return false;
        const auto [left, right] = darkRun(row, row.width() / 2);
        return std::abs(left + right + 1 - row.width()) <= 3 && std::abs(right - left + 1 - width) <= 2 * width / 15;
    };

    // A wider mode: the island moves to the new centre.
    ASSERT_FALSE(sway().swaymsg({QStringLiteral("output"), output, QStringLiteral("resolution"), QStringLiteral("1920x1080")}).isNull());
    EXPECT_TRUE(test::waitUntil([&] { return centredIn(sway().screenshot({0, 12, 1920, 1}), 190); }));

    // Twice the scale (960 × 540 points): centred, twice as many pixels, and drawn at
    // them. Drawn at the old scale and enlarged (without smoothing), every aligned pair
    // of pixels would be one pixel doubled: look at the open island's title.
    ASSERT_FALSE(sway().swaymsg({QStringLiteral("output"), output, QStringLiteral("scale_filter"), QStringLiteral("nearest")}).isNull());
    ASSERT_FALSE(sway().swaymsg({QStringLiteral("output"), output, QStringLiteral("scale"), QStringLiteral("2")}).isNull());
    EXPECT_TRUE(test::waitUntil([&] { return centredIn(sway().screenshot({0, 6, 960, 1}), 380); }));
    // The resting outline, kept as a picture between frames: its left end's soft edges.
    int split = -1;
    EXPECT_TRUE(test::waitUntil([&] { return (split = test::splitBlocks(sway().screenshot({480 - 110, 0, 40, 40}))) > 10; }, 5000))
        << "blocks holding more than one colour: " << split;
    ASSERT_TRUE(sway().movePointer(centreX, 10)); // the pointer's 1440 × 900 span covers the layout
    auto pairsDiffering = [&](int alignment) {
        const QImage shot = sway().screenshot({480 - 90, 35, 180, 30});
        int differing = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = alignment; x + 1 < shot.width(); x += 2)
                differing += shot.pixel(x, y) != shot.pixel(x + 1, y);
        return differing;
    };
    EXPECT_TRUE(test::waitUntil([&] { return pairsDiffering(0) > 100 && pairsDiffering(1) > 100; }))
        << "aligned pairs differing: " << pairsDiffering(0) << " and " << pairsDiffering(1);
}

TEST_F(WaylandSessionTest, AFileDraggedFromAWaylandProgramOntoTheNotchLandsOnTheShelf)
{
    VELTA_REQUIRE_SWAY();
    const QString folder = sway().sharedFolder();
    ASSERT_FALSE(folder.isEmpty());
    const QString path = folder + QStringLiteral("/informe.pdf");
    ASSERT_TRUE(QFile(path).open(QIODevice::WriteOnly));

    for (const bool shelfOn : {false, true}) {
        SCOPED_TRACE(shelfOn ? "shelf on" : "shelf off");
        modules.set(VeltaModule::shelf, shelfOn);
        test::LayerIsland island(modules, prefs, defaults);
        ASSERT_TRUE(island.surface);
        IslandController &controller = *island.controller;
        ShelfStore &shelf = island.shelf;
        ASSERT_TRUE(waitForHeight(sway(), false));

        // From a Wayland window filling the output, as from a file manager.
        QProcess source;
        source.start(QStringLiteral(VELTA_DRAG_SOURCE), {path});
        ASSERT_TRUE(source.waitForReadyRead(10000));
        ASSERT_EQ(source.readLine().trimmed(), "ready");
        ASSERT_TRUE(sway().movePointer(300, 600));
        QTest::qWait(200);
        ASSERT_TRUE(sway().pressButton(true));
        for (auto [x, y] : {std::pair{400, 400}, {600, 150}, {700, 30}, {715, 12}, {720, 10}}) {
            ASSERT_TRUE(sway().movePointer(x, y));
            QTest::qWait(100);
        }
        const bool sawShelf = test::waitUntil([&] {
            return controller.state() == IslandState::expanded && controller.page() == IslandController::Page::shelf;
        }, 3000);
        ASSERT_TRUE(sway().movePointer(721, 11));
        ASSERT_TRUE(sway().pressButton(false));
        QString told;
        test::waitUntil([&] {
            told += QString::fromUtf8(source.readAllStandardOutput()).trimmed();
            return !told.isEmpty();
        }, 5000);
        if (shelfOn) {
            EXPECT_TRUE(sawShelf);
            EXPECT_EQ(told, QStringLiteral("copied"));
            EXPECT_TRUE(test::waitUntil([&] { return !shelf.items().isEmpty(); }, 5000));
            ASSERT_EQ(shelf.items().size(), 1);
            EXPECT_EQ(shelf.items().first().url, QUrl::fromLocalFile(path));
        } else {
            EXPECT_EQ(told, QStringLiteral("refused"));
            EXPECT_TRUE(shelf.items().isEmpty());
        }
        source.kill();
        source.waitForFinished();
        ASSERT_TRUE(sway().movePointer(300, 600));
    }
}

TEST_F(WaylandSessionTest, HoverWorksWhereAnX11WindowWasRaisedOverTheIsland)
{
    VELTA_REQUIRE_SWAY();
    VeltaProcess velta(IslandKind::xwayland);
    ASSERT_TRUE(waitForHeight(sway(), false));
    ASSERT_TRUE(sway().movePointer(centreX, 600));
    // An X11 program's window, floating over the island's place (sway's rule puts it there).
    ASSERT_TRUE(sway().launch(QStringLiteral("xmessage -geometry 500x300 'otra ventana'"), QStringLiteral("Xmessage")));
    QTest::qWait(500);

    ASSERT_TRUE(sway().movePointer(centreX, 10));
    EXPECT_TRUE(waitForHeight(sway(), true));
}

TEST_F(WaylandSessionTest, AStartUnderAStalePointerDoesNotOpenTheIsland)
{
    VELTA_REQUIRE_SWAY();
    ASSERT_TRUE(openWaylandWindow());
    // XWayland last sees the pointer over an X11 window where the island will be, then the
    // pointer goes on over the Wayland window, where XWayland follows it no more.
    ASSERT_TRUE(sway().launch(QStringLiteral("xmessage -geometry 500x300 'otra ventana'"), QStringLiteral("Xmessage")));
    ASSERT_TRUE(sway().movePointer(centreX, 10));
    QTest::qWait(300);
    ASSERT_FALSE(sway().swaymsg({QStringLiteral("[class=\"Xmessage\"]"), QStringLiteral("kill")}).isNull());
    ASSERT_TRUE(sway().movePointer(centreX, 600));

    VeltaProcess velta(IslandKind::xwayland);
    ASSERT_TRUE(waitForHeight(sway(), false));
    // Nothing to wait for: the Enter at the stale place comes as the window maps, or not.
    QTest::qWait(1500);
    EXPECT_TRUE(waitForHeight(sway(), false)) << "it did not open by itself";

    // (A pointer coming back to the very pixel it was stale at would count from its next move.)
    ASSERT_TRUE(sway().movePointer(centreX + 5, 12));
    EXPECT_TRUE(waitForHeight(sway(), true)) << "the pointer really over it opens it";
}

// A tiling compositor gives a plain window a tile: the rest screen asks for the
// full-screen state and covers the whole output, beside a Wayland window as on its own.
TEST_F(WaylandSessionTest, TheRestScreenCoversTheWholeOutput)
{
    VELTA_REQUIRE_SWAY();
    ASSERT_TRUE(openWaylandWindow());
    NowPlayingStore store(prefs);
    LyricsStage::shared().setPreferences(&prefs);
    LyricsStage::shared().show(store, true);
    ASSERT_NE(LyricsStage::shared().window(), nullptr);
    // Dark at the corners and on both halves: the foot window is white, sway's
    // background grey, a tile's title bar coloured.
    const QList<QPoint> spots{{2, 2}, {1437, 2}, {2, 897}, {1437, 897}, {360, 450}, {1080, 450}};
    auto covered = [&] {
        for (const QPoint &at : spots) {
            const QImage shot = sway().screenshot({at, QSize(1, 1)});
            if (shot.isNull() || qGray(shot.pixel(0, 0)) > 40)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(test::waitUntil(covered, 10000)) << sway().swaymsg({QStringLiteral("-t"), QStringLiteral("get_tree")}).left(3000).toStdString();
    LyricsStage::shared().close();
    EXPECT_TRUE(test::waitUntil([] { return LyricsStage::shared().window() == nullptr; }));
}

TEST_F(WaylandSessionTest, VeltaAlternarTogglesTheRunningIsland)
{
    VELTA_REQUIRE_SWAY();
    ASSERT_TRUE(openWaylandWindow());
    VeltaProcess velta;
    ASSERT_TRUE(waitForHeight(sway(), false));

    EXPECT_EQ(velta.runAgain({QStringLiteral("--alternar")}), 0);
    EXPECT_TRUE(waitForHeight(sway(), true));
    EXPECT_EQ(velta.runAgain({QStringLiteral("--alternar")}), 0);
    EXPECT_TRUE(waitForHeight(sway(), false));
    EXPECT_TRUE(velta.isRunning());
}

TEST_F(WaylandSessionTest, OpenedByTheShortcutTheLayerShellIslandTakesTheKeysUntilItCloses)
{
    VELTA_REQUIRE_SWAY();
    // A terminal that writes the first key it is sent to a file.
    const QString keys = openReportingTerminal(QStringLiteral("stty raw -echo; head -c 1 > %1"));
    ASSERT_FALSE(keys.isEmpty());
    VeltaProcess velta;
    ASSERT_TRUE(waitForHeight(sway(), false));

    EXPECT_EQ(velta.runAgain({QStringLiteral("--alternar")}), 0);
    ASSERT_TRUE(waitForHeight(sway(), true));
    ASSERT_TRUE(sway().pressKey(15)); // Tab, to a control of the island
    ASSERT_TRUE(sway().pressKey(1));  // Escape
    EXPECT_TRUE(waitForHeight(sway(), false)) << "Escape reached the island";
    // The keyboard is back with the terminal, which saw nothing of the island's keys.
    ASSERT_TRUE(sway().pressKey(30)); // a
    EXPECT_TRUE(test::waitUntil([&] { return QFileInfo(keys).size() == 1; }, 5000));
    QFile seen(keys);
    ASSERT_TRUE(seen.open(QIODevice::ReadOnly));
    EXPECT_EQ(seen.readAll(), QByteArray("a"));
}

TEST_F(WaylandSessionTest, CopiesMadeWhileAWaylandWindowHasTheFocusReachTheHistory)
{
    VELTA_REQUIRE_SWAY();
    ASSERT_TRUE(openWaylandWindow());
    // The clipboard the platform picks in this session.
    Pasteboard &board = Platform::pasteboard();
    test::MemorySecretStore secrets;
    ClipboardStore store(home.dataHome() + QStringLiteral("/Velta"),
                         ClipboardVault(QStringLiteral("com.orvid.velta.clipboard"), secrets), defaults, board,
                         [] { return std::optional<QString>(); });
    store.start();
    store.waitForDisk();

    // Two copies in a row in Wayland programs: neither is lost.
    for (const QString &text : {QStringLiteral("primera copia"), QStringLiteral("segunda copia")}) {
        QProcess copy;
        copy.start(QStringLiteral("wl-copy"), {text});
        ASSERT_TRUE(copy.waitForFinished(10000));
        ASSERT_EQ(copy.exitCode(), 0) << copy.readAllStandardError().toStdString();
        EXPECT_TRUE(test::waitUntil([&] {
            store.check();
            return !store.entries().isEmpty() && store.entries().first().content.text == text;
        })) << text.toStdString();
    }
    ASSERT_EQ(store.entries().size(), 2);
    EXPECT_EQ(store.entries().at(1).content.text, QStringLiteral("primera copia"));

    // Our own copy back to the clipboard comes round through the compositor once only.
    store.copy(store.entries().at(1));
    QTest::qWait(500);
    store.check();
    EXPECT_EQ(store.entries().size(), 2);
    // Owning the clipboard at exit makes Qt hand it to the compositor's clipboard
    // manager, which does not answer an X client here.
    QGuiApplication::clipboard()->clear();
}

TEST_F(WaylandSessionTest, WhatXWaylandCannotGiveIsReportedNotFaked)
{
    VELTA_REQUIRE_SWAY();
    EXPECT_TRUE(Platform::onXWayland());

    QtScreenCapture capture;
    EXPECT_FALSE(capture.allowed()) << "a grab of XWayland's root comes back black";
    EXPECT_FALSE(capture.unavailableReason().isEmpty());

    // No screen-saver extension and no desktop service on this session's bus: the
    // compositor's idle protocol tells it.
    EXPECT_TRUE(test::waitUntil([] { return Platform::idleSeconds().has_value(); }, 10000));
    EXPECT_TRUE(Platform::idleTimeKnown());

    // The key grab sees keys only while an X11 window has the focus: the settings say
    // what to bind instead.
    EXPECT_TRUE(X11HotKeyBackend().reach().contains(QStringLiteral("velta --alternar")));
}

TEST_F(WaylandSessionTest, TheCompositorsIdleProtocolGivesTheIdleTimeAndInputEndsIt)
{
    VELTA_REQUIRE_SWAY();
    std::unique_ptr<WaylandIdleTime> idle = WaylandIdleTime::create();
    ASSERT_TRUE(idle);
    ASSERT_TRUE(test::waitUntil([&] { return idle->source() != WaylandIdleTime::Source::probing; }));
    // sway 1.7 offers KDE's protocol; Plasma and newer compositors the standard one.
    EXPECT_NE(idle->source(), WaylandIdleTime::Source::none);

    // Nobody touches the headless session: the idle time grows past the notification's.
    EXPECT_TRUE(test::waitUntil([&] { return idle->seconds().value_or(0) >= 2.5; }, 10000))
        << idle->seconds().value_or(-1);
    ASSERT_TRUE(sway().movePointer(300, 300));
    EXPECT_TRUE(test::waitUntil([&] { return idle->seconds().value_or(99) < 1; }, 5000))
        << "input ends the idle time; still " << idle->seconds().value_or(-1);
}
