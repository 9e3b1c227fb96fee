/*
 * Drives real clicks through an X display, with picom as the compositor and xdotool as the mouse.
 * The order carries the proof: the compositor comes up, a full-screen window takes one click to
 * show that clicks arrive at all, and then the overlay is played on top and the click repeated.
 * The window's press counter ties the two halves together, going from 1 to 2.
 */
#include "platform/window_shape.h"
#include "portal/arrival_overlay.h"
#include "support/fake_motion_settings.h"
#include "wait.h"
#include "x11_display.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWidget>

using namespace velta;

namespace {

// An application's window under the overlay, counting the presses it gets.
class Below : public QWidget {
public:
    Below()
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
    {
        setGeometry(QGuiApplication::primaryScreen()->geometry());
    }
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

} // namespace

// With a compositor the overlay covers the whole screen; a click anywhere still reaches the
// window below it.
TEST(ArrivalOverlayX11, AClickPassesThroughToTheWindowBelow)
{
    VELTA_REQUIRE_X11();
    ASSERT_FALSE(WindowShape::compositing()) << "the test display runs no compositor of its own";
    QProcess picom;
    picom.start(QStringLiteral("picom"), {QStringLiteral("--config"), QStringLiteral("/dev/null"),
                                          QStringLiteral("--backend"), QStringLiteral("xrender")});
    ASSERT_TRUE(picom.waitForStarted(5000)) << "picom is missing";
    // A failed ASSERT returns from the test early, so stopping picom is left to a destructor.
    // Declared after picom, it runs while the process object still exists.
    struct Stop {
        QProcess &process;
        ~Stop()
        {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
        }
    } stop{picom};
    ASSERT_TRUE(test::waitUntil([] { return WindowShape::compositing(); }, 10000)) << "picom did not take the screen";

    Below below;
    below.show();
    ASSERT_TRUE(test::waitUntil([&] { return below.isVisible(); }));
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("700"), QStringLiteral("400"),
                                                  QStringLiteral("click"), QStringLiteral("1")});
    ASSERT_TRUE(test::waitUntil([&] { return below.presses == 1; })) << "the window below takes clicks";

    test::FakeMotionSettings motion;
    ArrivalOverlay overlay(motion, true);
    overlay.play(portal::PortalTransition::ink, PortalReceiver::Side::left, QImage(), QStringLiteral("nota.txt"));
    // The card is made on a worker first.
    ASSERT_TRUE(test::waitUntil([&] { return overlay.window() != nullptr; }));
    QWidget *shown = overlay.window();
    ASSERT_TRUE(test::waitUntil([&] { return shown->isVisible(); }));
    EXPECT_TRUE(shown->geometry().contains(QPoint(700, 400))) << "the overlay covers the click";
    // isVisible() is Qt's own state; the pause gives the X server and picom time to show the
    // overlay, since an earlier click could reach the window below without crossing it.
    QTest::qWait(200);
    // No mousemove here: the pointer still rests at 700,400 from the first click, the point just
    // checked against the overlay's geometry.
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("1")});
    EXPECT_TRUE(test::waitUntil([&] { return below.presses == 2; }));
}
