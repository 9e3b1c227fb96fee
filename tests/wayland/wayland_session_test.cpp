#include "clipboard/clipboard_store.h"
#include "platform/idle_time.h"
#include "platform/linux/qt_screen_capture.h"
#include "platform/linux/wayland_idle_time.h"
#include "platform/linux/x11_hot_key_backend.h"
#include "platform/pasteboard.h"
#include "platform/window_system.h"

#include "private_bus.h"
#include "support/memory_secret_store.h"
#include "support/settings_fixture.h"
#include "wait.h"
#include "wayland_session.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>

using namespace velta;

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

// The real program started as a login would: no QT_QPA_PLATFORM, in the Wayland
// session, with a session bus of its own.
class VeltaProcess {
public:
    explicit VeltaProcess(const QStringList &arguments = {})
    {
        m_process.setProcessEnvironment(environment());
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral(VELTA_PROGRAM), arguments);
    }
    ~VeltaProcess()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished();
    }

    // Another start of the program on the same bus, run to its end; its exit code.
    int runAgain(const QStringList &arguments)
    {
        QProcess again;
        again.setProcessEnvironment(environment());
        again.start(QStringLiteral(VELTA_PROGRAM), arguments);
        return again.waitForFinished(20000) ? again.exitCode() : -1;
    }

    QString output()
    {
        m_output += QString::fromUtf8(m_process.readAll());
        return m_output;
    }
    bool isRunning() const { return m_process.state() == QProcess::Running; }

private:
    QProcessEnvironment environment()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
        return environment;
    }

    test::PrivateBus m_bus;
    QProcess m_process;
    QString m_output;
};

class WaylandSessionTest : public test::SettingsFixture {
protected:
    test::SwaySession &sway() { return *test::swaySession; }

    // A Wayland-native terminal filling the output, white, with the keyboard focus.
    bool openWaylandWindow()
    {
        return sway().launch(QStringLiteral("foot -o colors.background=ffffff -- sleep 600"), QStringLiteral("foot"));
    }
};

} // namespace

TEST_F(WaylandSessionTest, APlainLaunchStaysOnX11AndShowsTheIslandAtTheTopCentre)
{
    VELTA_REQUIRE_SWAY();
    VeltaProcess velta;
    ASSERT_TRUE(waitForHeight(sway(), false));
    EXPECT_TRUE(velta.output().contains(QStringLiteral("running on XWayland"))) << velta.output().toStdString();

    // The body is centred on the screen: as much of it left of the centre as right.
    const QImage row = sway().screenshot({0, 12, 1440, 1});
    int left = centreX, right = centreX;
    while (left > 0 && qGray(row.pixel(left - 1, 0)) < 60)
        --left;
    while (right + 1 < row.width() && qGray(row.pixel(right + 1, 0)) < 60)
        ++right;
    EXPECT_NEAR(left + right, 2 * centreX, 2) << "from " << left << " to " << right;
    EXPECT_NEAR(right - left + 1, 190, 12);
    // No Wayland-native window of ours: the island is an X11 one.
    EXPECT_FALSE(sway().swaymsg({QStringLiteral("-t"), QStringLiteral("get_tree")}).contains(QStringLiteral("velta")));
}

TEST_F(WaylandSessionTest, HoverOpensTheIslandAndLeavingOntoAWaylandWindowClosesIt)
{
    VELTA_REQUIRE_SWAY();
    ASSERT_TRUE(openWaylandWindow());
    VeltaProcess velta;
    ASSERT_TRUE(waitForHeight(sway(), false));

    ASSERT_TRUE(sway().movePointer(centreX, 10));
    ASSERT_TRUE(waitForHeight(sway(), true));
    // XWayland keeps reporting the pointer where it last saw it, over the island.
    ASSERT_TRUE(sway().movePointer(centreX, 600));
    EXPECT_TRUE(waitForHeight(sway(), false));
}

TEST_F(WaylandSessionTest, HoverWorksWhereAnX11WindowWasRaisedOverTheIsland)
{
    VELTA_REQUIRE_SWAY();
    VeltaProcess velta;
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

    VeltaProcess velta;
    ASSERT_TRUE(waitForHeight(sway(), false));
    // Nothing to wait for: the Enter at the stale place comes as the window maps, or not.
    QTest::qWait(1500);
    EXPECT_TRUE(waitForHeight(sway(), false)) << "it did not open by itself";

    // (A pointer coming back to the very pixel it was stale at would count from its next move.)
    ASSERT_TRUE(sway().movePointer(centreX + 5, 12));
    EXPECT_TRUE(waitForHeight(sway(), true)) << "the pointer really over it opens it";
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
