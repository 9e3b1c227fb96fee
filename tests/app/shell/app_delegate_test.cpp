/*
 * Starts an AppDelegate over faked services and checks its tray menu, start-up order, island and
 * notices from outside. Set-up happens only in applicationDidFinishLaunching(), so tests of a
 * single method, such as showIsland() or screenParametersChanged(), leave it out and count just
 * their own effects. The fake shortcut backend doubles as a probe: it records attempts and lets a
 * test look at the delegate at the moment of registration. The lyrics stage and the settings
 * window are shared by the whole process, so a test that opens the stage closes it again. The
 * geometry and notice helpers are static and are called without a delegate.
 */
#include "app_delegate.h"

#include "activities/airpods_monitor.h"
#include "activities/power_monitor.h"
#include "downloads/downloads_monitor.h"
#include "events/events_store.h"
#include "island/island_controller.h"
#include "lock/velta_lock.h"
#include "lyrics/lyrics_stage.h"
#include "lyrics/rest_screen_watcher.h"
#include "portal/portal_receiver.h"
#include "shell/global_shortcut_manager.h"
#include "shell/modules.h"
#include "shell/preferences.h"
#include "services/services.h"
#include "settings/settings_window.h"
#include "timer/timer_store.h"
#include "voice_notes/voice_note_recorder.h"
#include "support/services_fixture.h"
#include "wait.h"
#include "wallpapers/animated_wallpaper_manager.h"
#include "qt_messages.h"

#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>

#include <QTest>
#include <gtest/gtest.h>

using namespace velta;

namespace {

// Each test makes its delegate as a local, so it is destroyed before the services, defaults and
// wallpaper manager it refers to, which live as long as the fixture.
class AppDelegateTest : public test::ServicesFixture {
protected:
    // Most runs have no tray to put the status item in, which the delegate reports.
    test::ExpectedQtWarning noTray{QStringLiteral("no system tray"), test::ExpectedQtWarning::Presence::Allowed};
    // Borrowed: the fake itself is handed over to makeServices(), and this pointer must not be
    // deleted or used once the services are gone.
    test::FakeHotKeyBackend *backend = nullptr;
    std::unique_ptr<Services> services;
    // Built before the test body runs. A test that stores a wallpaper in the defaults first makes
    // its own manager afterwards, as the start-up test does.
    AnimatedWallpaperManager wallpaper{defaults};

    AppDelegateTest()
    {
        auto fake = std::make_unique<test::FakeHotKeyBackend>();
        // The address has to be taken before the move, which leaves the unique_ptr null.
        backend = fake.get();
        services = makeServices(std::move(fake));
    }
};

// A screen with a 24 high panel at its top and no areas beside a notch. The frame {100, 0, 1000,
// 700} gives the available rectangle {100, 24, 1000, 676}: moving the top edge down also shortens
// it.
ScreenInfo screen(QRectF frame)
{
    return {frame, frame.adjusted(0, 24, 0, 0), std::nullopt, std::nullopt};
}

} // namespace

TEST_F(AppDelegateTest, TheStatusMenuHasItsCommandsInOrder)
{
    AppDelegate delegate(*services, prefs, defaults, wallpaper);
    delegate.applicationDidFinishLaunching();
    ASSERT_NE(delegate.statusItem(), nullptr);
    EXPECT_EQ(delegate.statusItem()->toolTip(), QStringLiteral("Velta"));
    EXPECT_FALSE(delegate.statusItem()->icon().isNull());
    // Panels come light and dark: the icon has light and dark ink, and is no mask a
    // panel would recolour.
    const QImage icon = delegate.statusItem()->icon().pixmap(22).toImage();
    // Only nearly opaque pixels count, which leaves out soft edges. Near white sets one flag and
    // near black the other; a mid grey of lightness 128 sets neither, so an icon of one grey ink
    // fails.
    bool light = false, dark = false;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x) {
            const QColor c = icon.pixelColor(x, y);
            light |= c.alpha() > 200 && c.lightness() > 220;
            dark |= c.alpha() > 200 && c.lightness() < 40;
        }
    EXPECT_TRUE(light && dark);
    EXPECT_FALSE(delegate.statusItem()->icon().isMask());
    ASSERT_NE(delegate.menu(), nullptr);

    struct Item {
        const char *title; // null for a separator
        QKeySequence shortcut;
    };
    const Item expected[] = {{"Pantalla de reposo", QKeySequence(Qt::CTRL | Qt::Key_L)},
                             {nullptr, {}},
                             {"Ajustes…", QKeySequence(Qt::CTRL | Qt::Key_Comma)},
                             {"Acerca de Velta Studio", {}},
                             {nullptr, {}},
                             {"Salir de Velta", QKeySequence(Qt::CTRL | Qt::Key_Q)}};
    QList<QAction *> actions = delegate.menu()->actions();
    // Stops here on a wrong count, because the loop runs over the actions and would read past the
    // end of the table if there were more of them.
    ASSERT_EQ(actions.size(), std::size(expected));
    for (qsizetype i = 0; i < actions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actions[i]->isSeparator(), expected[i].title == nullptr);
        if (expected[i].title) {
            // The titles are narrow literals with characters such as "…", so they are decoded as
            // UTF-8 before comparing.
            EXPECT_EQ(actions[i]->text(), QString::fromUtf8(expected[i].title));
        }
        // Separators and the entry without keys are compared too: an action with no shortcut
        // equals the empty sequence of its row.
        EXPECT_EQ(actions[i]->shortcut(), expected[i].shortcut);
    }

    // The stage is shared, so it must be absent beforehand for the next check to prove that the
    // action created it.
    ASSERT_EQ(LyricsStage::shared().window(), nullptr);
    actions[0]->trigger();
    ASSERT_NE(LyricsStage::shared().window(), nullptr);
    EXPECT_FALSE(LyricsStage::shared().window()->restMode());
    LyricsStage::shared().close();
    // Index 2 and not 1, as the separator takes a place in the list.
    actions[2]->trigger();
    ASSERT_NE(SettingsWindow::shared().window(), nullptr);
    EXPECT_EQ(SettingsWindow::shared().window()->windowTitle(), QStringLiteral("Ajustes de Velta"));
    EXPECT_TRUE(SettingsWindow::shared().window()->isVisible());
}

TEST_F(AppDelegateTest, AClickOnTheStatusItemOpensTheMenuWhoseKeysWorkWhileItIsOpen)
{
    AppDelegate delegate(*services, prefs, defaults, wallpaper);
    delegate.applicationDidFinishLaunching();
    ASSERT_NE(delegate.statusItem(), nullptr);
    QMenu *menu = delegate.menu();
    EXPECT_FALSE(menu->isVisible());
    // An open menu grabs the keyboard, which the offscreen platform cannot do.
    test::ExpectedQtWarning noGrab(QStringLiteral("This plugin does not support grabbing the keyboard"),
                                   test::ExpectedQtWarning::Presence::Allowed);
    // The signal is emitted by hand, since a run without a tray has no item to click; whatever the
    // delegate connected to it runs just the same.
    Q_EMIT delegate.statusItem()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(test::waitUntil([&] { return menu->isVisible(); })) << "a left click opens the menu";

    // The key goes to the menu itself, so this checks that the open popup handles the shortcuts of
    // its actions.
    QTest::keyClick(menu, Qt::Key_L, Qt::ControlModifier);
    ASSERT_NE(LyricsStage::shared().window(), nullptr) << "Ctrl+L while the menu is open";
    // The menu has to be closed again before the second round, or the wait for it to open would be
    // met at once by the menu left from the first.
    EXPECT_TRUE(test::waitUntil([&] { return !menu->isVisible(); }));
    LyricsStage::shared().close();

    Q_EMIT delegate.statusItem()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(test::waitUntil([&] { return menu->isVisible(); }));
    QTest::keyClick(menu, Qt::Key_Comma, Qt::ControlModifier);
    ASSERT_NE(SettingsWindow::shared().window(), nullptr) << "Ctrl+, while the menu is open";
    EXPECT_TRUE(SettingsWindow::shared().window()->isVisible());
}

TEST_F(AppDelegateTest, UnderATestRunnerNothingIsSetUp)
{
    qputenv("XCTestConfigurationFilePath", "");
    AppDelegate delegate(*services, prefs, defaults, wallpaper);
    delegate.applicationDidFinishLaunching();
    // Removed right after the launch, as the environment belongs to the whole process and later
    // tests would find nothing set up.
    qunsetenv("XCTestConfigurationFilePath");
    EXPECT_EQ(delegate.statusItem(), nullptr);
    EXPECT_FALSE(delegate.isStarted());
    EXPECT_FALSE(services->lock->isStarted());
    // Attempts are recorded even apart from success, so an empty list means the shortcut step was
    // never reached.
    EXPECT_TRUE(backend->attempts.isEmpty());
}

TEST_F(AppDelegateTest, StartUpRunsItsStepsInOrderAndRegistersTheShortcutLast)
{
    // Both values are stored before the manager below is built and before the launch, which is to
    // bring the stored wallpaper back.
    defaults.set(QStringLiteral("animatedWallpaperActive"), true);
    defaults.set(QStringLiteral("animatedWallpaper"), QStringLiteral("niebla"));
    AnimatedWallpaperManager storedWallpaper(defaults);
    AppDelegate delegate(*services, prefs, defaults, storedWallpaper);

    struct Snapshot {
        bool island, airPods, power, lock, restScreen, wallpaper;
    };
    // Stays empty if the shortcut is never registered, which the assertion after the launch
    // catches before the fields are read.
    std::optional<Snapshot> atRegistration;
    // Runs inside the registration, while the launch is still under way. The states are copied
    // there because after the launch everything is started and the order could no longer be seen.
    backend->onRegister = [&](const ShortcutCombo &) {
        // The metrics stand for the island: they are unset until showIsland() accepts a screen.
        // The rest screen watcher may still be null at this point, hence the test before asking
        // it.
        atRegistration = Snapshot{delegate.metrics().has_value(), delegate.airPods().isStarted(),
                                  delegate.power().isStarted(), services->lock->isStarted(),
                                  delegate.restScreen() && delegate.restScreen()->isStarted(), storedWallpaper.isActive()};
    };
    delegate.applicationDidFinishLaunching();

    ASSERT_TRUE(atRegistration);
    EXPECT_TRUE(atRegistration->island);
    EXPECT_TRUE(atRegistration->airPods);
    EXPECT_TRUE(atRegistration->power);
    EXPECT_TRUE(atRegistration->lock);
    EXPECT_TRUE(atRegistration->restScreen);
    EXPECT_FALSE(atRegistration->wallpaper) << "the wallpaper starts after the shortcut";
    EXPECT_TRUE(storedWallpaper.isActive());
    EXPECT_EQ(storedWallpaper.current(), Wallpaper::niebla);
    EXPECT_EQ(backend->registered, ShortcutCombo::defaultCombo());

    // Starting twice changes nothing.
    delegate.applicationDidFinishLaunching();
    // The number of attempts tells one launch from two; the registered combination would be the
    // same after either.
    EXPECT_EQ(backend->attempts.size(), 1);
}

TEST_F(AppDelegateTest, TheWallpaperIsNotStartedUnlessItWasActive)
{
    AppDelegate delegate(*services, prefs, defaults, wallpaper);
    delegate.applicationDidFinishLaunching();
    EXPECT_FALSE(wallpaper.isActive());
}

TEST_F(AppDelegateTest, TheIslandNeedsAScreenOfMoreThan100By100)
{
    AppDelegate delegate(*services, prefs, defaults, wallpaper);
    // The delegate is not launched, so the spy counts only the calls below.
    QSignalSpy shown(&delegate, &AppDelegate::islandShown);
    delegate.showIsland(std::nullopt);
    delegate.showIsland(screen({0, 0, 100, 900}));
    delegate.showIsland(screen({0, 0, 900, 100}));
    EXPECT_EQ(shown.count(), 0);
    EXPECT_FALSE(delegate.metrics());
    // The limit is exclusive on both sides: a width or height of exactly 100 was refused above
    // whatever the other side was, and 101 by 101 is the smallest whole size accepted.
    delegate.showIsland(screen({0, 0, 101, 101}));
    EXPECT_EQ(shown.count(), 1);
    EXPECT_TRUE(delegate.metrics());
}

TEST_F(AppDelegateTest, DropCatcherSitsOverTheNotch)
{
    // A notch 180 × 32 between two top areas, screen top edge at 900 in a layout of two screens.
    ScreenInfo notched{{0, 900, 1512, 982}, {0, 932, 1512, 950}, QRectF(0, 900, 666, 32), QRectF(846, 900, 666, 32)};
    NotchMetrics metrics = NotchMetrics::of(notched);
    // The width is the gap between the top areas, 846 − 666 = 180, and the height is that of the
    // areas.
    EXPECT_EQ(metrics, (NotchMetrics{180, 32, true}));
    // The catcher is 12 wider than the notch, 192, and centred at 1512 / 2 = 756. Its top is the
    // frame's own 900, so it lands on the right screen of the layout.
    EXPECT_EQ(AppDelegate::dropCatcherRect(notched, metrics), QRectF(756 - 96, 900, 192, 32));

    // Without top areas the catcher is centred on the frame below the top panel, as high
    // as the panel (at least 24).
    ScreenInfo plain = screen({100, 0, 1000, 700});
    metrics = NotchMetrics::of(plain);
    // Without a notch the width is a fixed 190 and the height is the space the panel takes from
    // the frame, here 24.
    EXPECT_EQ(metrics, (NotchMetrics{190, 24, false}));
    // Again 12 wider, 202, so half is 101; the centre is 100 + 1000 / 2 = 600, which counts the
    // frame's left offset.
    EXPECT_EQ(AppDelegate::dropCatcherRect(plain, metrics), QRectF(600 - 101, 24, 202, 24));
    ScreenInfo tallPanel{{0, 0, 1440, 900}, {0, 32, 1440, 868}, std::nullopt, std::nullopt};
    EXPECT_EQ(NotchMetrics::of(tallPanel).height, 32);
    EXPECT_EQ(AppDelegate::dropCatcherRect(tallPanel, NotchMetrics::of(tallPanel)), QRectF(720 - 101, 32, 202, 32))
        << "below the panel";
    ScreenInfo noPanel{{0, 0, 1440, 900}, {0, 0, 1440, 900}, std::nullopt, std::nullopt};
    // With no panel the difference would be 0, so the minimum of 24 applies.
    EXPECT_EQ(NotchMetrics::of(noPanel).height, 24);
    ScreenInfo oneArea{{0, 0, 1440, 900}, {0, 0, 1440, 900}, QRectF(0, 0, 600, 32), QRectF(840, 0, 0, 32)};
    // The right area has no width, and one usable area is not enough to make a notch.
    EXPECT_FALSE(NotchMetrics::of(oneArea).hasNotch);
}

TEST_F(AppDelegateTest, ABurstOfScreenChangesRebuildsOnceAfterTheLast)
{
    AppDelegate delegate(*services, prefs, defaults, wallpaper);
    QSignalSpy shown(&delegate, &AppDelegate::islandShown);
    for (int i = 0; i < 3; ++i) {
        // The calls come 100 ms apart, less than the delay, so each must restart it. A delay
        // counted from the first call would end after 250 ms, within this loop of 300 ms, and fail
        // the count below.
        delegate.screenParametersChanged();
        QTest::qWait(100);
    }
    EXPECT_EQ(shown.count(), 0) << "0.25 s have not passed since the last change";
    EXPECT_TRUE(test::waitUntil([&] { return shown.count() == 1; }, 3000));
    // Longer than the delay, so a second rebuild still pending would show up in the count.
    QTest::qWait(400);
    EXPECT_EQ(shown.count(), 1);
}

TEST_F(AppDelegateTest, EveryStoreCallbackPresentsItsActivityForItsTime)
{
    AppDelegate delegate(*services, prefs, defaults, wallpaper);
    delegate.applicationDidFinishLaunching();
    // Comes after the launch, to give the controller a screen of known size whatever the test
    // platform offers.
    delegate.showIsland(screen({0, 0, 1440, 900}));
    ASSERT_NE(delegate.controller(), nullptr);

    const AirPodsStatus headphones{QStringLiteral("Cascos"), std::nullopt, std::nullopt, std::nullopt, 70};
    const PowerStatus power{15, false, false};
    const Notice arrival{QStringLiteral("arrow.down.circle"), QStringLiteral("Foto recibida"), QStringLiteral("Teléfono"), Qt::blue};
    const UpcomingEvent event{QStringLiteral("e"), QStringLiteral("Dentista"), QDateTime::currentDateTime().addSecs(600),
                              QColor(Qt::magenta)};
    struct Row {
        const char *callback;
        std::function<void()> fire;
        std::function<bool(const LiveActivity &)> shows;
        double seconds;
    };
    // Takes the expected activity by value and the returned predicate keeps its own copy, so the
    // temporaries in the table may go.
    auto is = [](LiveActivity expected) { return [expected](const LiveActivity &a) { return a == expected; }; };
    const Row rows[] = {
        {"headphones", [&] { delegate.airPods().onConnect(headphones); }, is(headphones), 4},
        {"power", [&] { delegate.power().onChange(power); }, is(power), 3},
        {"arrival", [&] { services->portal->onArrival(arrival); }, is(arrival), 4},
        {"timer", [&] { services->timer->onFinish(QStringLiteral("Listo")); }, is(AppDelegate::timerNotice(QStringLiteral("Listo"))), 4},
        {"download", [&] { services->downloads->onFinish(QStringLiteral("a.iso")); },
         is(AppDelegate::downloadNotice(QStringLiteral("a.iso"))), 4},
        {"voice note", [&] { services->voice->onSaved(QStringLiteral("Nota 1")); },
         is(AppDelegate::voiceNoteNotice(QStringLiteral("Nota 1"))), 4},
        {"event", [&] { services->events->onAnnounce(event); },
         [](const LiveActivity &a) {
             // Only title and symbol are compared: the subtitle depends on the time at which the
             // event is presented, which the table cannot know.
             const Notice *n = std::get_if<Notice>(&a);
             return n && n->title == QStringLiteral("Dentista") && n->symbol == QStringLiteral("calendar");
         },
         6},
    };
    // The rows follow one another on the same controller without waiting, so each activity also
    // has to replace the one before it.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.callback);
        // The activity is presented somewhere between the two readings, so its deadline must lie
        // between them plus the row's seconds. If firing a 3 s row takes 2 ms, the deadline falls
        // 3 to 3.002 s after the first reading.
        const ContinuousClock::time_point before = ContinuousClock::now();
        row.fire();
        const ContinuousClock::time_point after = ContinuousClock::now();
        const std::optional<LiveActivity> &shown = delegate.controller()->activity();
        ASSERT_TRUE(shown);
        EXPECT_TRUE(row.shows(*shown));
        EXPECT_EQ(delegate.controller()->state(), IslandState::activity);
        std::optional<ContinuousClock::time_point> deadline = delegate.controller()->activityDeadline();
        ASSERT_TRUE(deadline);
        const auto seconds = std::chrono::duration<double>(row.seconds);
        EXPECT_GE(*deadline, before + std::chrono::duration_cast<ContinuousClock::duration>(seconds));
        EXPECT_LE(*deadline, after + std::chrono::duration_cast<ContinuousClock::duration>(seconds));
    }
}

TEST(AppDelegateNotices, TheNoticeTable)
{
    Notice timer = AppDelegate::timerNotice(QStringLiteral("Pomodoro terminado"));
    EXPECT_EQ(timer, (Notice{QStringLiteral("timer"), QStringLiteral("Pomodoro terminado"), QStringLiteral("Temporizador"),
                             QColor::fromRgb(255, 149, 0)}));
    Notice download = AppDelegate::downloadNotice(QStringLiteral("disco.iso"));
    EXPECT_EQ(download, (Notice{QStringLiteral("checkmark.circle.fill"), QStringLiteral("Descarga completa"),
                                QStringLiteral("disco.iso"), QColor::fromRgb(52, 199, 89)}));
    Notice voice = AppDelegate::voiceNoteNotice(QStringLiteral("Nota 3"));
    // The name of the note is the last step of the path shown.
    EXPECT_EQ(voice.subtitle, QStringLiteral("Documentos › Velta › Notas › Nota 3"));
    EXPECT_EQ(voice.symbol, QStringLiteral("waveform"));
    EXPECT_EQ(voice.title, QStringLiteral("Nota guardada"));

    // One reading of the clock serves both the event's start and the text, so the result does not
    // depend on how fast the test runs.
    const QDateTime now = QDateTime::currentDateTime();
    UpcomingEvent event{QStringLiteral("e"), QStringLiteral("Dentista"), now.addSecs(61), QColor(Qt::magenta)};
    EXPECT_EQ(AppDelegate::eventNotice(event, now),
              (Notice{QStringLiteral("calendar"), QStringLiteral("Dentista"), QStringLiteral("Empieza en 2 min"), QColor(Qt::magenta)}));
    struct Case {
        qint64 seconds;
        const char *subtitle;
    };
    // Minutes are rounded up: 61 s gives 2, while 60 s and 30 s give 1. From 0 on, and for events
    // already begun, the text is fixed, so −90 s never shows a negative count.
    for (Case c : {Case{61, "Empieza en 2 min"}, Case{60, "Empieza en 1 min"}, Case{30, "Empieza en 1 min"},
                   Case{0, "Empieza ahora"}, Case{-10, "Empieza ahora"}, Case{-90, "Empieza ahora"}}) {
        event.start = now.addSecs(c.seconds);
        EXPECT_EQ(AppDelegate::eventSubtitle(event, now), QString::fromUtf8(c.subtitle)) << c.seconds;
    }
}
