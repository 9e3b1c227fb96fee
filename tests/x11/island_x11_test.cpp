#include "island/island_window.h"

#include "island/island_controller.h"
#include "platform/linux/x11/x11_pointer_state.h"
#include "support/settings_fixture.h"
#include "wait.h"
#include "x11_display.h"

#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWidget>

using namespace velta;

namespace {

bool movePointer(int x, int y)
{
    return test::xdotool({QStringLiteral("mousemove"), QString::number(x), QString::number(y)});
}

// A white window under everything, like a desktop, that counts the clicks it gets.
class Backdrop : public QWidget {
public:
    Backdrop()
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
    {
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::white);
        setPalette(p);
        setAutoFillBackground(true);
        setGeometry(QGuiApplication::primaryScreen()->geometry());
    }
    QList<QPoint> clicks;

protected:
    void mousePressEvent(QMouseEvent *e) override { clicks.append(e->globalPosition().toPoint()); }
};

bool dark(QRgb c)
{
    return qRed(c) < 80 && qGreen(c) < 80 && qBlue(c) < 80;
}

// The island as it is on screen: the dark run across a row halfway down (the body,
// between the ears' ends), the run across the top row (where the ears reach out) and the
// dark run down the middle column.
struct Seen {
    int bodyLeft = -1, bodyWidth = 0, topWidth = 0, height = 0;
};

int runAt(const QImage &shot, int y, int *left = nullptr)
{
    int x = shot.width() / 2;
    if (y >= shot.height() || !dark(shot.pixel(x, y)))
        return 0;
    int l = x, r = x;
    while (l > 0 && dark(shot.pixel(l - 1, y)))
        --l;
    while (r + 1 < shot.width() && dark(shot.pixel(r + 1, y)))
        ++r;
    if (left)
        *left = l;
    return r - l + 1;
}

Seen look()
{
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    Seen seen;
    const int mid = shot.width() / 2;
    while (seen.height < shot.height() && dark(shot.pixel(mid, seen.height)))
        ++seen.height;
    seen.bodyWidth = runAt(shot, seen.height / 2, &seen.bodyLeft);
    seen.topWidth = runAt(shot, 0);
    return seen;
}

class IslandX11Test : public test::SettingsFixture {
protected:
    X11PointerState pointer;
    std::unique_ptr<Backdrop> backdrop;
    std::unique_ptr<IslandController> controller;
    std::unique_ptr<IslandWindow> window;

    // With the pointer resting at `pointerAt` as the island's window is mapped.
    void start(QPoint pointerAt = {100, 600})
    {
        prefs.setCloseDelay(0.1);
        ASSERT_TRUE(movePointer(pointerAt.x(), pointerAt.y()));
        backdrop = std::make_unique<Backdrop>();
        backdrop->show();
        QScreen *screen = QGuiApplication::primaryScreen();
        ASSERT_EQ(screen->geometry(), QRect(0, 0, 1440, 900));
        controller = std::make_unique<IslandController>(IslandController::Sources{}, modules, prefs, pointer,
                                                         NotchMetrics::of(ScreenInfo::of(*screen)));
        window = std::make_unique<IslandWindow>(*controller, ScreenInfo::of(*screen));
        window->show();
        window->raise();
        controller->startTracking();
        ASSERT_TRUE(test::waitUntil([&] { return window->isVisible() && backdrop->isVisible(); }));
    }

    // An island `width` wide whose ears have the given radius: below the ears its body
    // is narrower by one radius on each side; at the top the ears reach out beyond it.
    bool waitForSize(int width, int height, int ears)
    {
        Seen s;
        const int body = width - 2 * ears;
        bool ok = test::waitUntil(
            [&] {
                s = look();
                return s.bodyWidth == body && s.bodyLeft == 720 - body / 2 && s.height == height &&
                       s.topWidth > body && s.topWidth <= width;
            },
            10000); // generous: a loaded machine may drop frames
        if (!ok)
            ADD_FAILURE() << "on screen: body " << s.bodyWidth << " from x " << s.bodyLeft << ", top " << s.topWidth
                          << ", height " << s.height;
        return ok;
    }
};

} // namespace

TEST_F(IslandX11Test, HoverOpensTheIslandAndLeavingClosesItAfterTheDelay)
{
    VELTA_REQUIRE_X11();
    start();
    EXPECT_TRUE(waitForSize(202, 24, 6));

    ASSERT_TRUE(movePointer(720, 10));
    EXPECT_TRUE(waitForSize(326, 176, 10));
    EXPECT_EQ(controller->state(), IslandState::expanded);

    ASSERT_TRUE(movePointer(720, 400));
    EXPECT_TRUE(waitForSize(202, 24, 6));
    EXPECT_EQ(controller->state(), IslandState::resting);
}

TEST_F(IslandX11Test, ClicksBesideTheIslandReachTheWindowBelow)
{
    VELTA_REQUIRE_X11();
    prefs.setOpenMode(Preferences::OpenMode::click);
    start();
    EXPECT_TRUE(waitForSize(202, 24, 6));

    // Inside the island's window but beside the island.
    ASSERT_TRUE(movePointer(560, 100));
    ASSERT_TRUE(test::xdotool({QStringLiteral("click"), QStringLiteral("1")}));
    EXPECT_TRUE(test::waitUntil([&] { return backdrop->clicks.size() == 1; }));
    EXPECT_EQ(controller->state(), IslandState::resting);

    // On the island, in click mode: it opens, and the desktop below gets nothing.
    ASSERT_TRUE(movePointer(720, 10));
    ASSERT_TRUE(test::xdotool({QStringLiteral("click"), QStringLiteral("1")}));
    EXPECT_TRUE(waitForSize(326, 176, 10));
    EXPECT_EQ(backdrop->clicks.size(), 1);
}

TEST_F(IslandX11Test, WithoutACompositorTheMarginAroundTheOutlineTakesThePointer)
{
    VELTA_REQUIRE_X11();
    start();
    ASSERT_FALSE(window->isComposited()) << "the test display runs no compositor";
    EXPECT_TRUE(waitForSize(202, 24, 6));

    // Beyond the resting island's 3-pixel margin nothing happens.
    ASSERT_TRUE(movePointer(720, 30));
    QTest::qWait(300);
    EXPECT_EQ(controller->state(), IslandState::resting);

    // Two pixels below its outline, inside the margin, the pointer is over the island.
    ASSERT_TRUE(movePointer(720, 25));
    EXPECT_TRUE(test::waitUntil([&] { return controller->state() == IslandState::expanded; }));
    EXPECT_TRUE(waitForSize(326, 176, 10));

    ASSERT_TRUE(movePointer(720, 400));
    EXPECT_TRUE(waitForSize(202, 24, 6));
}

TEST_F(IslandX11Test, AnotherProgramsWindowMappedOverTheIslandGoesBelowIt)
{
    VELTA_REQUIRE_X11();
    start();
    EXPECT_TRUE(waitForSize(202, 24, 6));

    // Another client's window over the island's area: without a window manager a newly
    // mapped window lands on top of everything.
    QProcess other;
    other.start(QStringLiteral("xmessage"),
                {QStringLiteral("-geometry"), QStringLiteral("500x300+470+2"), QStringLiteral("otra ventana")});
    ASSERT_TRUE(other.waitForStarted());
    EXPECT_TRUE(waitForSize(202, 24, 6)) << "the island is seen above the other window";

    ASSERT_TRUE(movePointer(720, 10));
    EXPECT_TRUE(waitForSize(326, 176, 10)) << "and it takes the pointer";
    other.kill();
    other.waitForFinished();
}

TEST_F(IslandX11Test, OurOwnWindowMappedOverTheOpenIslandGoesBelowItToo)
{
    VELTA_REQUIRE_X11();
    start();
    ASSERT_TRUE(movePointer(720, 10));
    EXPECT_TRUE(waitForSize(326, 176, 10));

    // A window of this program, as the settings window is: without a window manager it
    // lands on top of everything when mapped.
    QWidget settings(nullptr, Qt::Window);
    QPalette p = settings.palette();
    p.setColor(QPalette::Window, Qt::red);
    settings.setPalette(p);
    settings.setAutoFillBackground(true);
    settings.setGeometry(470, 2, 500, 300);
    // As the settings window comes forward.
    settings.show();
    settings.raise();
    settings.activateWindow();
    // Drawn beside the island: it is on the screen now.
    ASSERT_TRUE(test::waitUntil(
        [&] { return QGuiApplication::primaryScreen()->grabWindow(0).toImage().pixel(500, 250) == qRgb(255, 0, 0); },
        10000));
    EXPECT_TRUE(waitForSize(326, 176, 10)) << "the open island is seen above our own window";
}

TEST_F(IslandX11Test, APointerRestingOverTheIslandAtStartDoesNotOpenItUntilItMoves)
{
    VELTA_REQUIRE_X11();
    // The pointer rests over the island when its window is mapped: the server sends the
    // new window an Enter at once, as XWayland does at a stale position.
    start({720, 10});
    ASSERT_TRUE(test::waitUntil([&] { return window->underMouse(); })) << "the Enter came";
    EXPECT_TRUE(waitForSize(202, 24, 6));
    EXPECT_EQ(controller->state(), IslandState::resting);

    ASSERT_TRUE(movePointer(722, 11));
    EXPECT_TRUE(waitForSize(326, 176, 10)) << "a real move over it opens it";
}
