/*
 * Drives the shared lyrics stage on a real X display: xdotool sends the keys and pointer moves, so
 * they reach the stage through the X server and depend on which window has the focus. The
 * fixture's tests open the stage with their own store and preferences, send input, then poll until
 * the stage has no window. The stage outlives a single test, so the fixture closes it at the end
 * of each one. The last test needs no stage and checks the idle time that input resets.
 */
#include "lyrics/lyrics_stage.h"

#include "lyrics/rest_screen_watcher.h"
#include "lyrics/stage_window.h"
#include "platform/idle_time.h"
#include "support/now_playing_fixture.h"
#include "wait.h"
#include "x11_display.h"

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWindow>

using namespace velta;

namespace {

// Blocks for up to 10 s without turning the event loop. A program that cannot start gives an empty
// string, the same as one that prints nothing. Trimming drops the final newline, so a printed
// window id can be compared as it is.
QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString xdotoolOutput(const QStringList &args)
{
    return run(QStringLiteral("xdotool"), args);
}

QString focusedWindow()
{
    return xdotoolOutput({QStringLiteral("getwindowfocus")});
}

class LyricsStageX11Test : public test::NowPlayingFixture {
protected:
    LyricsStageX11Test() { LyricsStage::shared().setPreferences(&prefs); }
    ~LyricsStageX11Test() override
    {
        // In the destructor, so it also happens after a failed ASSERT. The wait turns the event
        // loop while the fixture's store and preferences still exist.
        LyricsStage::shared().close();
        QTest::qWait(400);
        if (other.state() != QProcess::NotRunning) {
            other.kill();
            other.waitForFinished(2000);
        }
    }

    // Another program's window with the keyboard focus, as the user left it.
    QString focusAnotherWindow()
    {
        // The process id in the title keeps the search below from finding the window of another
        // run.
        const QString title = QStringLiteral("velta-stage-test-%1").arg(QCoreApplication::applicationPid());
        other.start(QStringLiteral("xmessage"), {QStringLiteral("-title"), title, QStringLiteral("otra ventana")});
        QString id;
        test::waitUntil([&] {
            // The search prints one id per line; the first is kept.
            id = xdotoolOutput({QStringLiteral("search"), QStringLiteral("--name"), title}).section(u'\n', 0, 0);
            return !id.isEmpty();
        }, 5000);
        if (!id.isEmpty()) {
            // With --sync, xdotool returns only once the focus has moved, so the caller can check
            // it at once.
            xdotoolOutput({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
        }
        return id;
    }

    // Waits for the focus because xdotool's keys go to whichever window holds it. A wait that runs
    // out is not reported: a test that depends on the focus checks it itself.
    StageWindow *open(bool restMode)
    {
        LyricsStage::shared().show(store, restMode);
        StageWindow *w = LyricsStage::shared().window();
        if (!w)
            return nullptr;
        const QString id = QString::number(w->winId());
        test::waitUntil([&] { return focusedWindow() == id; }, 5000);
        return w;
    }

    QProcess other;
};

} // namespace

TEST_F(LyricsStageX11Test, EscapeClosesTheFullScreenStageAndTheFocusGoesBack)
{
    VELTA_REQUIRE_X11();
    const QString previous = focusAnotherWindow();
    ASSERT_FALSE(previous.isEmpty());
    ASSERT_EQ(focusedWindow(), previous);

    StageWindow *w = open(false);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(focusedWindow(), QString::number(w->winId()));
    EXPECT_EQ(w->windowHandle()->geometry(), QGuiApplication::primaryScreen()->geometry());
    EXPECT_EQ(LyricsStage::shared().previousWindow(), previous.toUInt());

    xdotoolOutput({QStringLiteral("key"), QStringLiteral("Escape")});
    EXPECT_TRUE(test::waitUntil([] { return LyricsStage::shared().window() == nullptr; }));
    EXPECT_TRUE(test::waitUntil([&] { return focusedWindow() == previous; }, 3000));
}

TEST_F(LyricsStageX11Test, ALineOfThousandsOfWordsNeitherStallsTheStageNorItsEscape)
{
    VELTA_REQUIRE_X11();
    QByteArray words;
    for (int i = 0; i < 2000; ++i)
        words += i % 2 ? " dos" : " uno";
    // mid(1) drops the leading space. The line lasts from 0:00 to 10:00, so the player's position
    // of 10 s falls inside it.
    lrc = "[00:00.00]" + words.mid(1) + "\n[10:00.00]fin";
    // Paused halfway through the line's shown words: a playing player would also start
    // the audio tap, whose start is not what this test is about.
    ASSERT_TRUE(startPlayer([](test::FakeMprisPlayer &p) {
        p.status = QStringLiteral("Paused");
        p.positionUs = 10000000;
    }));
    ASSERT_TRUE(test::waitUntil([&] { return store.lyrics().has_value(); }));

    // The stall watchdog fails the test if the event loop ever waits on the stage's
    // layout or drawing of the line.
    StageWindow *w = open(false);
    ASSERT_NE(w, nullptr);
    QTest::qWait(2000);

    xdotoolOutput({QStringLiteral("key"), QStringLiteral("Escape")});
    EXPECT_TRUE(test::waitUntil([] { return LyricsStage::shared().window() == nullptr; }));
}

TEST_F(LyricsStageX11Test, TheRestScreenClosesOnAKeyOrOnMovementButNotOnAModifier)
{
    VELTA_REQUIRE_X11();
    // The pointer is parked before the rest screen opens, so this move cannot count as the
    // movement that closes it.
    xdotoolOutput({QStringLiteral("mousemove"), QStringLiteral("300"), QStringLiteral("300")});
    StageWindow *w = open(true);
    ASSERT_NE(w, nullptr);
    xdotoolOutput({QStringLiteral("key"), QStringLiteral("shift")});
    // Nothing is meant to happen, so there is no change to poll for: a fixed wait gives a wrong
    // close time to show.
    QTest::qWait(300);
    EXPECT_EQ(LyricsStage::shared().window(), w);
    xdotoolOutput({QStringLiteral("key"), QStringLiteral("a")});
    EXPECT_TRUE(test::waitUntil([] { return LyricsStage::shared().window() == nullptr; }));
    QTest::qWait(400);

    // Small steps add up: 3 points keep it, 6 close it.
    w = open(true);
    ASSERT_NE(w, nullptr);
    // Each step is 2 across and 1 down, 3 points in all; the second brings the sum to 6. Neither
    // step would be enough alone.
    xdotoolOutput({QStringLiteral("mousemove_relative"), QStringLiteral("--"), QStringLiteral("2"), QStringLiteral("1")});
    QTest::qWait(300);
    EXPECT_EQ(LyricsStage::shared().window(), w);
    xdotoolOutput({QStringLiteral("mousemove_relative"), QStringLiteral("--"), QStringLiteral("2"), QStringLiteral("1")});
    EXPECT_TRUE(test::waitUntil([] { return LyricsStage::shared().window() == nullptr; }));
}

TEST(IdleTimeX11, GrowsWithoutInputAndRestartsOnInput)
{
    VELTA_REQUIRE_X11();
    // Input restarts the count, so the 1.2 s wait that follows must read as at least 1 s.
    xdotoolOutput({QStringLiteral("mousemove"), QStringLiteral("10"), QStringLiteral("10")});
    QTest::qWait(1200);
    const std::optional<double> before = Platform::idleSeconds();
    ASSERT_TRUE(before);
    EXPECT_GE(*before, 1.0);
    EXPECT_GE(RestScreenWatcher::idleSeconds(), 1.0);
    xdotoolOutput({QStringLiteral("mousemove"), QStringLiteral("40"), QStringLiteral("40")});
    const std::optional<double> after = Platform::idleSeconds();
    ASSERT_TRUE(after);
    // Half a second leaves room for xdotool to exit and the query to run after the move.
    EXPECT_LT(*after, 0.5);
    EXPECT_LT(*after, *before);
}
