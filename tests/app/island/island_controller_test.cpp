/*
 * Drives the island controller through its resting, compact, activity and expanded states, with a
 * fake pointer, a fake panel and two flags standing in for real input and playback. A test changes
 * those inputs, calls the controller, then reads its state, signals, page or hit rectangle. The
 * close delay, an activity's time and the end of a file drag pass in real time, so tests wait for
 * them, with durations chosen so that one cause of a change cannot be mistaken for another.
 */
#include "island/island_controller.h"

#include "platform/delayed_call.h"
#include "support/fake_pointer.h"
#include "support/settings_fixture.h"
#include "wait.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velta;
using namespace std::chrono_literals;
using State = IslandState;

namespace {

// Over the resting island's middle, and well away from any island.
constexpr QPointF over{720, 10};
constexpr QPointF away{100, 600};

class IslandControllerTest : public test::SettingsFixture {
protected:
    // Members are destroyed in reverse order, so the pointer, the panel and the two flags outlive
    // the controller declared after them, which refers to them.
    test::FakePointer pointer;
    test::FakePanel panel;
    bool track = false;
    bool live = false;
    // The lambdas read the flags when called, so changing a flag tells the controller nothing. A
    // test calls playbackChanged() to make the state follow.
    IslandController controller{{[this] { return track; }, [this] { return live; }, nullptr},
                                modules,
                                prefs,
                                pointer,
                                NotchMetrics{190, 24, false}};

    IslandControllerTest()
    {
        // Short, so that tests which wait for the island to close stay quick.
        prefs.setCloseDelay(0.05);
        controller.setPanel(&panel);
        // Must come before startTracking(): a pointer already over the island at the start would
        // not open it until it moved.
        pointer.pos = away;
        controller.startTracking();
    }

    void moveTo(QPointF p)
    {
        // The position is set first because pointerMoved() carries none; the controller has to
        // read it from the fake.
        pointer.pos = p;
        controller.pointerMoved();
    }

    bool waitFor(State s, int ms = 2000)
    {
        return test::waitUntil([&] { return controller.state() == s; }, ms);
    }
};

const LiveActivity power{PowerStatus{50, true, true}};
const LiveActivity notice{Notice{QStringLiteral("timer"), QStringLiteral("Listo"), QStringLiteral("Temporizador"), Qt::red}};

} // namespace

TEST_F(IslandControllerTest, IdleStateFollowsTrackAndLiveContent)
{
    controller.playbackChanged();
    EXPECT_EQ(controller.state(), State::resting);
    live = true;
    controller.playbackChanged();
    EXPECT_EQ(controller.state(), State::compact);
    live = false;
    track = true;
    // idleState() is worked out from the sources on the spot, without a playbackChanged() call,
    // unlike state().
    EXPECT_EQ(controller.idleState(), State::compact);
    track = false;
    controller.playbackChanged();
    EXPECT_EQ(controller.state(), State::resting);
}

TEST_F(IslandControllerTest, AStateChangeSignalsOnceWithTheSpringOfItsDirection)
{
    QSignalSpy spy(&controller, &IslandController::stateChanged);
    controller.toggle();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(controller.stateSpring(), prefs.spring(true));
    // Expanding an island that is already open is no change, so the count stays at 1.
    controller.expand();
    EXPECT_EQ(spy.count(), 1);
    controller.toggle();
    EXPECT_EQ(controller.stateSpring(), prefs.spring(false));
    // Were the two springs equal, the direction checks above would pass whichever one was used.
    EXPECT_NE(prefs.spring(true), prefs.spring(false));

    motion.set(true);
    controller.toggle();
    EXPECT_EQ(controller.stateSpring(), std::nullopt);
}

TEST_F(IslandControllerTest, AnActivityShowsForItsTimeThenStaysSetForTheTail)
{
    controller.present(power, 0.1);
    EXPECT_EQ(controller.state(), State::activity);
    EXPECT_EQ(controller.activity(), power);
    ASSERT_TRUE(waitFor(State::resting));
    // The tail: the island has left, the activity is still set and holds playback changes off.
    EXPECT_EQ(controller.activity(), power);
    live = true;
    // The state holds at resting here although live is now true. The controller catches up by
    // itself once the activity is cleared, with no second playbackChanged().
    controller.playbackChanged();
    EXPECT_EQ(controller.state(), State::resting);
    EXPECT_TRUE(test::waitUntil([&] { return !controller.activity(); }));
    // The change that came during the tail is not lost.
    EXPECT_EQ(controller.state(), State::compact);
}

TEST_F(IslandControllerTest, ANewerActivityReplacesTheShownOneAndGetsItsOwnTime)
{
    QSignalSpy states(&controller, &IslandController::stateChanged);
    controller.present(power, 0.2);
    // Read after present(), so it is no earlier than the first activity's real end, while the next
    // line is read before the second present(), so it is no later than that one's start. Both
    // comparisons below stay valid however slowly the test runs.
    const ContinuousClock::time_point firstEnd = ContinuousClock::now() + 200ms;
    const ContinuousClock::time_point replaced = ContinuousClock::now();
    controller.present(notice, 0.3);
    EXPECT_EQ(controller.activity(), notice);
    // Its own time from now, not what was left of the first one's.
    ASSERT_TRUE(controller.activityDeadline());
    EXPECT_GE(*controller.activityDeadline(), replaced + 300ms);
    EXPECT_GT(*controller.activityDeadline(), firstEnd);
    ContinuousClock::time_point leftAt{};
    // The time is taken inside the signal. Read after waitFor(), it would include the polling
    // delay and could hide an island that closed too early.
    QObject::connect(&controller, &IslandController::stateChanged, [&] {
        if (controller.state() == State::resting)
            leftAt = ContinuousClock::now();
    });
    EXPECT_TRUE(waitFor(State::resting));
    EXPECT_GE(leftAt, replaced + 300ms) << "the first one's end must not close the newer one";
    EXPECT_EQ(states.count(), 2); // shown once, left once
}

TEST_F(IslandControllerTest, WithThePointerOverTheIslandAnActivityIsStoredButNeverShown)
{
    // In hover mode moving over the island would expand it, and the signal count below could not
    // stay at 0.
    prefs.setOpenMode(Preferences::OpenMode::click);
    moveTo(over);
    ASSERT_TRUE(controller.pointerInside());
    QSignalSpy states(&controller, &IslandController::stateChanged);
    controller.present(notice, 0.05);
    EXPECT_EQ(controller.activity(), notice);
    EXPECT_TRUE(test::waitUntil([&] { return !controller.activity(); }));
    EXPECT_EQ(states.count(), 0);
}

TEST_F(IslandControllerTest, HoverOpensAndLeavingReturnsToTheIdleStateNotToTheActivity)
{
    // Five seconds outlasts the 2 s limit of waitFor(), so resting at the end comes from the
    // pointer leaving and not from the activity running out.
    controller.present(power, 5);
    moveTo(over);
    EXPECT_EQ(controller.state(), State::expanded);
    EXPECT_FALSE(panel.ignores);
    moveTo(away);
    EXPECT_TRUE(panel.ignores);
    EXPECT_EQ(controller.state(), State::expanded); // the close delay
    EXPECT_TRUE(waitFor(State::resting));
}

TEST_F(IslandControllerTest, APointerRestingOverTheIslandAtStartOpensItOnlyOnceItMoves)
{
    pointer.pos = over;
    // A second controller is needed because the fixture's own has already started tracking with
    // the pointer away.
    IslandController c({}, modules, prefs, pointer, NotchMetrics{190, 24, false});
    test::FakePanel p;
    c.setPanel(&p);
    c.startTracking();
    c.pointerMoved(); // the Enter of a window mapped under the pointer, or XWayland's stale one
    EXPECT_EQ(c.state(), State::resting);
    EXPECT_TRUE(p.ignores);
    pointer.pos = over + QPointF(1, 0);
    c.pointerMoved();
    EXPECT_EQ(c.state(), State::expanded);
}

TEST_F(IslandControllerTest, OnlyTheShortcutOpensTheIslandForTheKeyboardUntilItCloses)
{
    QSignalSpy spy(&controller, &IslandController::keyboardOpenChanged);
    moveTo(over);
    EXPECT_EQ(controller.state(), State::expanded);
    EXPECT_FALSE(controller.keyboardOpen()) << "opened by hover";
    moveTo(away);
    EXPECT_TRUE(waitFor(State::resting));

    controller.toggle();
    EXPECT_TRUE(controller.keyboardOpen());
    controller.toggle();
    EXPECT_FALSE(controller.keyboardOpen());
    controller.toggle();
    controller.present(notice, 5); // an activity takes the island away from the keyboard too
    EXPECT_FALSE(controller.keyboardOpen());
    // Off to on, on to off, on again, and off through the activity make 4. Opening and closing by
    // hover added none.
    EXPECT_EQ(spy.count(), 4);
}

TEST_F(IslandControllerTest, ReenteringWithinTheCloseDelayKeepsTheIslandOpen)
{
    // Raised from the fixture's 0.05 s so that the return falls well within the delay; the wait
    // below runs 0.25 s, 50 ms past it.
    prefs.setCloseDelay(0.2);
    moveTo(over);
    moveTo(away);
    moveTo(over);
    // Past where the close delay would have ended: still open.
    DelayedCall past;
    bool passed = false;
    past.start(0.25, [&] { passed = true; });
    ASSERT_TRUE(test::waitUntil([&] { return passed; }));
    EXPECT_EQ(controller.state(), State::expanded);
}

TEST_F(IslandControllerTest, InClickModeThePointerDoesNotOpenButLeavingEndsTheActivity)
{
    prefs.setOpenMode(Preferences::OpenMode::click);
    // The activity has 5 s and waitFor() gives up after 2 s, so its own timer cannot be what ends
    // it.
    controller.present(power, 5);
    moveTo(over);
    EXPECT_EQ(controller.state(), State::activity);
    moveTo(away);
    EXPECT_TRUE(waitFor(State::resting));
}

TEST_F(IslandControllerTest, ToggleOpensFromAnyStateAndNeverReturnsToTheActivity)
{
    for (State from : {State::resting, State::compact, State::activity}) {
        SCOPED_TRACE(int(from));
        IslandController c({[] { return false; }, [this] { return live; }, nullptr}, modules, prefs, pointer,
                           NotchMetrics{}, from, power);
        c.toggle();
        EXPECT_EQ(c.state(), State::expanded);
        // Set between opening and closing, so the second toggle has to look up the idle state
        // afresh. The run that starts in activity has live false and must end in resting.
        live = from == State::compact;
        c.toggle();
        EXPECT_EQ(c.state(), live ? State::compact : State::resting);
    }
}

TEST_F(IslandControllerTest, OpenOnMusicTurnsToTheMusicPage)
{
    controller.setPage(IslandController::Page::timer);
    controller.expand();
    EXPECT_EQ(controller.page(), IslandController::Page::timer);
    // Closes the island, so that the next expand() is a real opening, where the preference takes
    // effect.
    controller.toggle();
    prefs.setOpenOnMusic(true);
    controller.expand();
    EXPECT_EQ(controller.page(), IslandController::Page::music);
}

TEST_F(IslandControllerTest, AnActivityOverTheOpenIslandEndsInTheIdleState)
{
    controller.toggle(); // opened by the shortcut: the pointer is not inside
    controller.present(notice, 0.05);
    EXPECT_EQ(controller.state(), State::activity);
    EXPECT_TRUE(waitFor(State::resting));
}

TEST_F(IslandControllerTest, AFileDragWithTheShelfOffLeavesTheIslandAlone)
{
    modules.set(VeltaModule::shelf, false);
    pointer.down = true;
    controller.fileDragEntered();
    EXPECT_EQ(controller.state(), State::resting);
    EXPECT_FALSE(controller.dragging());
    EXPECT_EQ(controller.page(), IslandController::Page::music);
}

TEST_F(IslandControllerTest, AFileDragHoldsTheShelfOpenUntilTheButtonIsReleasedOutside)
{
    pointer.down = true;
    pointer.pos = over;
    controller.fileDragEntered();
    EXPECT_EQ(controller.state(), State::expanded);
    EXPECT_EQ(controller.page(), IslandController::Page::shelf);
    EXPECT_FALSE(panel.ignores);
    controller.setDropTargeted(true);

    moveTo(away); // ignored while the button is held
    // Eight times the 0.05 s close delay: had leaving started it, the island would be closed by
    // now.
    QTest::qWait(400);
    EXPECT_EQ(controller.state(), State::expanded);

    // At once, without the close delay: a delay far longer than the wait would keep it open.
    prefs.setCloseDelay(60);
    // Nothing calls the controller after this, so it has to notice the release from the pointer by
    // itself.
    pointer.down = false;
    EXPECT_TRUE(waitFor(State::resting, 20000));
    EXPECT_FALSE(controller.dragging());
    EXPECT_FALSE(controller.dropTargeted());
}

TEST_F(IslandControllerTest, AFileDragReleasedOverTheIslandKeepsItOpen)
{
    pointer.down = true;
    controller.fileDragEntered();
    // At y 150 the point lies below the resting hit rectangle, which ends at 27, but within the
    // expanded one, which ends at 182. Setting pos without moveTo() leaves the controller to read
    // it when the drag ends.
    pointer.pos = QPointF(720, 150); // inside the open island only
    pointer.down = false;
    EXPECT_TRUE(test::waitUntil([&] { return !controller.dragging(); }));
    QTest::qWait(150);
    EXPECT_EQ(controller.state(), State::expanded);
    EXPECT_TRUE(controller.pointerInside());
}

TEST_F(IslandControllerTest, ANewerFileDragKeepsTheDragGoing)
{
    pointer.down = true;
    controller.fileDragEntered();
    QTest::qWait(50);
    // Entering again while the first drag is still held must not let the earlier one end the
    // newer.
    controller.fileDragEntered();
    QTest::qWait(300);
    EXPECT_TRUE(controller.dragging());
    EXPECT_EQ(controller.state(), State::expanded);
}

TEST_F(IslandControllerTest, TheHitRectangleGrowsWithTheState)
{
    prefs.setOpenMode(Preferences::OpenMode::click); // keeps the island resting while probing
    // Resting 202 × 24 centred at x 720: 3 points of pad, 1 above the top.
    EXPECT_EQ(controller.hitRect(), QRectF(616, -1, 208, 28));
    struct Probe {
        QPointF at;
        bool inside;
    };
    // Left and top edges count as inside, right and bottom ones do not: the rectangle spans x 616
    // to 824 and y -1 to 27, so 616 is in while 824 and 27 are out.
    const Probe resting[] = {{{616, 0}, true}, {{615.5, 0}, false}, {{823.9, 26.9}, true}, {{824, 10}, false},
                             {{720, 27}, false}, {{720, -1}, true}};
    for (const Probe &p : resting) {
        SCOPED_TRACE(testing::Message() << p.at.x() << "," << p.at.y());
        // Leaving before each probe keeps an earlier hit from passing for this one.
        moveTo(away);
        moveTo(p.at);
        EXPECT_EQ(controller.pointerInside(), p.inside);
    }
    controller.toggle();
    // Expanded 326 × 176: 6 points of pad.
    EXPECT_EQ(controller.hitRect(), QRectF(551, -1, 338, 183));
    prefs.setIslandSize(Preferences::IslandSize::large);
    // The size factor scales the 58 but not the 10 or the notch width: 190 + 2 × (10 + 75.4) =
    // 360.8, plus 6 of pad on each side gives 372.8. At a factor of 1 the same sum gives the 326 +
    // 12 checked above.
    EXPECT_NEAR(controller.hitRect().width(), 190 + 2 * (10 + 58 * 1.3) + 12, 1e-9);
}

TEST_F(IslandControllerTest, WithoutAPanelThePointerIsNeverInside)
{
    controller.setPanel(nullptr);
    EXPECT_TRUE(controller.hitRect().isEmpty());
    moveTo(over);
    EXPECT_FALSE(controller.pointerInside());
    EXPECT_EQ(controller.state(), State::resting);
}

TEST_F(IslandControllerTest, StoppedTrackingIgnoresThePointerAndCancelsTheCollapse)
{
    moveTo(over);
    moveTo(away);
    // Comes within the 0.05 s close delay begun by the move away. The 150 ms wait would see the
    // island close if that delay were still pending.
    controller.stopTracking();
    QTest::qWait(150);
    EXPECT_EQ(controller.state(), State::expanded);
    moveTo(over);
    EXPECT_FALSE(controller.pointerInside());
}
