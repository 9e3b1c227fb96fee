/*
 * Runs the animated and the still wallpaper against a live X server and checks the result from
 * outside, as another client would see it. The fixture pairs the manager under test with a second
 * X connection, which reads properties, stacking order and pixels straight from the server.
 * Product calls take effect in their own time, so a test makes a change, polls until the server or
 * the view shows it, and then compares. Several tests change state shared by the whole display
 * (root event mask, server grab, monitor layout, desktop windows), and must put it back for the
 * next one.
 */
#include "wallpapers/animated_wallpaper_manager.h"

#include "animation/frame_clock.h"
#include "platform/frame_presenter.h"
#include "platform/linux/dbus/desktop_picture_backends.h"
#include "platform/linux/files/json_file_defaults.h"
#include "platform/linux/x11/x11_support.h"
#include "platform/platform.h"
#include "temp_home.h"
#include "qt_messages.h"
#include "wait.h"
#include "wallpapers/animated_wallpaper_view.h"
#include "wallpapers/wallpaper_renderer.h"
#include "wallpapers/wallpaper_store.h"
#include "x11_display.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

#include <unistd.h>

using namespace velta;

namespace {

// xcb hands out replies as malloc'ed blocks that the caller must release with free, not delete. A
// null reply, which is what a failed request gives, is fine here, since unique_ptr skips the
// deleter for null.
template<typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A connection of the test's own, as another program on the display would have.
class Display {
public:
    // Null arguments make xcb take the display from the DISPLAY variable, so this lands on the
    // same server as the application. The root is that of the first screen in the server's setup
    // data.
    Display()
        : c(xcb_connect(nullptr, nullptr))
    {
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }
    ~Display() { xcb_disconnect(c); }

    // The 0 for only_if_exists makes the server create a name it does not know yet, so asking for
    // an atom also works before any program has used it.
    xcb_atom_t atom(const char *name)
    {
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, quint16(strlen(name)), name), nullptr),
                                         &std::free);
        return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    // Reads one 32-bit unit from the start of the property. A missing property and one stored
    // under another type both come back without a value and give 0, so a stored 0 looks the same
    // as none.
    quint32 property(xcb_window_t w, const char *name, xcb_atom_t type)
    {
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom(name), type, 0, 1), nullptr),
                                          &std::free);
        if (!r || xcb_get_property_value_length(r.get()) < 4)
            return 0;
        return *static_cast<quint32 *>(xcb_get_property_value(r.get()));
    }
    // Top-level windows, bottom first.
    std::vector<xcb_window_t> stacking()
    {
        Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), &std::free);
        const xcb_window_t *children = xcb_query_tree_children(r.get());
        return {children, children + xcb_query_tree_children_length(r.get())};
    }
    // What the server holds of a drawable (of the root: what the screen shows).
    QImage image(xcb_drawable_t d, QRect area)
    {
        Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(c,
                                                           xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, qint16(area.x()),
                                                                         qint16(area.y()), quint16(area.width()),
                                                                         quint16(area.height()), ~0u),
                                                           nullptr),
                                       &std::free);
        // A failed read gives a null image, which equals no real frame, so a polling comparison
        // just tries again.
        if (!r)
            return {};
        QImage out(area.size(), QImage::Format_RGB32);
        const uchar *data = xcb_get_image_data(r.get());
        // The row length is worked out from the reply: a 320x200 area at four bytes a pixel brings
        // 256000 bytes, and 256000 / 200 = 1280 per row. The copy below relies on 32-bit pixels,
        // as it takes width * 4 bytes of each row.
        const int stride = xcb_get_image_data_length(r.get()) / area.height();
        for (int y = 0; y < area.height(); ++y) {
            auto *row = reinterpret_cast<quint32 *>(out.scanLine(y));
            std::memcpy(row, data + qsizetype(y) * stride, size_t(area.width()) * 4);
            // Format_RGB32 wants 0xFF in the top byte, while the server gives no promise about the
            // unused byte of a 24-bit pixel.
            for (int x = 0; x < area.width(); ++x)
                row[x] |= 0xFF000000u;
        }
        return out;
    }
    // Returns 0 when the read fails. A pixel that was read has 0xFF in its top byte, so 0 cannot
    // be mistaken for black.
    QRgb pixel(xcb_drawable_t d, int x, int y)
    {
        const QImage one = image(d, QRect(x, y, 1, 1));
        return one.isNull() ? 0 : one.pixel(0, 0);
    }
    // A full-screen window of the desktop's type, as a file manager maps for its
    // desktop icons; mapped once the server has it.
    xcb_window_t mapDesktopIcons()
    {
        // The id belongs to this connection, and the caller destroys the window. 1440x900 is the
        // size of the whole virtual screen, so nothing of the root stays uncovered.
        const xcb_window_t icons = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, icons, root, 0, 0, 1440, 900, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        const xcb_atom_t desktopType = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
        // The type is set before the window is mapped, so whoever looks at it once it is visible
        // already finds it marked as a desktop window.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, icons, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                            &desktopType);
        xcb_map_window(c, icons);
        roundTrip();
        return icons;
    }
    // The server handles one connection's requests in order, so the reply to this cheap one proves
    // that everything sent earlier on the connection has been carried out. Asking for the reply
    // also flushes the queue.
    void roundTrip() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
    // A freed or unknown id makes the server answer with an error instead of a geometry, and the
    // reply is then null.
    bool exists(xcb_drawable_t d)
    {
        Reply<xcb_get_geometry_reply_t> r(xcb_get_geometry_reply(c, xcb_get_geometry(c, d), nullptr), &std::free);
        return bool(r);
    }

    xcb_connection_t *c;
    xcb_window_t root;
};

// A plain window above the wallpaper, as an application's would be.
class Probe : public QWidget {
public:
    // Plain green fills the whole window and there is no frame, so the geometry is exactly the
    // area covered, and a single pixel tells whether the window is on top.
    explicit Probe(QRect geometry)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
    {
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::green);
        setPalette(p);
        setAutoFillBackground(true);
        setGeometry(geometry);
    }
};

QImage screenshot()
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

class WallpaperX11Test : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the temporary home must be in
    // place before standardFilePath() is evaluated, and the settings must outlive the manager that
    // was given them.
    test::TempHome home;
    JsonFileDefaults defaults{JsonFileDefaults::standardFilePath()};
    std::unique_ptr<AnimatedWallpaperManager> manager = std::make_unique<AnimatedWallpaperManager>(defaults);
    Display x;
};

TEST_F(WallpaperX11Test, DesktopWindowsLieUnderEveryOtherWindow)
{
    VELTA_REQUIRE_X11();
    Probe probe(QRect(100, 100, 300, 200));
    probe.show();
    ASSERT_TRUE(test::waitUntil([&] { return probe.isVisible(); }));

    manager->start(Wallpaper::ondas);
    ASSERT_EQ(manager->windows().size(), std::size_t(QGuiApplication::screens().size()));
    AnimatedWallpaperView &view = *manager->windows().front();
    ASSERT_TRUE(test::waitUntil([&] { return view.isVisible() && view.isAnimating(); }));
    EXPECT_EQ(view.geometry(), QGuiApplication::primaryScreen()->geometry());
    xcb_flush(x.c);

    const auto ours = xcb_window_t(view.winId());
    EXPECT_EQ(x.property(ours, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM), x.atom("_NET_WM_WINDOW_TYPE_DESKTOP"));
    EXPECT_EQ(x.property(ours, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), 0xFFFFFFFFu) << "on every workspace";
    const auto order = x.stacking();
    // A window that is not a direct child of the root gets the length of the list as its index, so
    // a wallpaper window missing from the list fails the comparison instead of passing as the
    // lowest.
    const auto at = [&](xcb_window_t w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    EXPECT_LT(at(ours), at(xcb_window_t(probe.winId())));

    // It draws, and what it draws moves.
    ASSERT_TRUE(test::waitUntil([&] {
        const QColor sky = screenshot().pixelColor(50, 850);
        return sky.blue() > sky.red();
    }));
    // The compared region starts at x = 500, while the probe ends before x = 400, so a difference
    // can come from the wallpaper and not from the probe. The last picture taken stays in `later`
    // for the checks that follow.
    const QImage first = screenshot();
    QImage later;
    EXPECT_TRUE(test::waitUntil([&] {
        later = screenshot();
        return first.copy(500, 300, 400, 300) != later.copy(500, 300, 400, 300);
    })) << "what it draws moves";
    EXPECT_EQ(later.pixelColor(150, 150), QColor(Qt::green)) << "the window above stays above";
    const QColor sky = later.pixelColor(50, 850);
    EXPECT_GT(sky.blue(), sky.red()) << "the wallpaper is on screen";
}

TEST_F(WallpaperX11Test, ClicksGoThroughToTheDesktop)
{
    VELTA_REQUIRE_X11();
    manager->start(Wallpaper::marmol);
    AnimatedWallpaperView &view = *manager->windows().front();
    ASSERT_TRUE(test::waitUntil([&] { return view.isVisible(); }));
    // Stand in for the desktop: listen for presses on the root window.
    const quint32 mask = XCB_EVENT_MASK_BUTTON_PRESS;
    // X lets one client at a time select button presses on a window. The checked form waits for
    // the server's verdict, so a refusal shows up here and not as a click that never arrives.
    Reply<xcb_generic_error_t> error(xcb_request_check(x.c, xcb_change_window_attributes_checked(x.c, x.root, XCB_CW_EVENT_MASK, &mask)),
                                     &std::free);
    ASSERT_FALSE(error) << "another client already takes the root's presses";
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("700"), QStringLiteral("400"),
                                                  QStringLiteral("click"), QStringLiteral("1")});
    bool pressed = false;
    QDeadlineTimer deadline(5000);
    while (!pressed && !deadline.hasExpired()) {
        while (auto *e = xcb_poll_for_event(x.c)) {
            // The top bit of response_type marks events made with SendEvent; masking it off leaves
            // the plain event code.
            if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS) {
                auto *press = reinterpret_cast<xcb_button_press_event_t *>(e);
                // Both the receiving window and the position must match, so a press from elsewhere
                // on the screen does not count.
                pressed = press->event == x.root && press->root_x == 700 && press->root_y == 400;
            }
            std::free(e);
        }
        // Waiting through Qt keeps the application's own events running while the test polls its
        // separate connection.
        QTest::qWait(10);
    }
    // An empty mask gives up the selection, so another client can take the root's presses again.
    const quint32 none = 0;
    xcb_change_window_attributes(x.c, x.root, XCB_CW_EVENT_MASK, &none);
    xcb_flush(x.c);
    EXPECT_TRUE(pressed);
}

TEST_F(WallpaperX11Test, DrawingPausesWhileCovered)
{
    VELTA_REQUIRE_X11();
    manager->start(Wallpaper::deriva);
    AnimatedWallpaperView &view = *manager->windows().front();
    ASSERT_TRUE(test::waitUntil([&] { return view.isAnimating(); }));
    // Taking the view's own geometry hides every pixel of it. Shrinking the cover to 200x200 later
    // leaves it over the top left corner, which must not be enough to keep drawing paused.
    auto cover = std::make_unique<Probe>(view.geometry());
    cover->show();
    EXPECT_TRUE(test::waitUntil([&] { return !view.isAnimating(); }));
    cover->resize(200, 200);
    EXPECT_TRUE(test::waitUntil([&] { return view.isAnimating(); })) << "partly covered, it draws again";
    cover.reset();
}

TEST_F(WallpaperX11Test, DrawsAtMostThirtyFramesASecondWhateverDrivesTheClock)
{
    VELTA_REQUIRE_X11();
    AnimatedWallpaperView view(Wallpaper::marmol, QGuiApplication::primaryScreen());
    view.setGeometry(0, 0, 160, 100);
    view.show();
    ASSERT_TRUE(test::waitUntil([&] { return view.isAnimating() && view.frameCount() > 0; }));
    // Checked while the view is already drawing, so the shared clock being idle shows that the
    // view's frames do not depend on it.
    EXPECT_FALSE(FrameClock::shared().isActive()) << "its frames wake no one but its own thread";
    // Alone, and beside a client that has the shared clock tick at 120 Hz.
    QObject fast;
    for (const bool clockRuns : {false, true}) {
        SCOPED_TRACE(clockRuns);
        if (clockRuns)
            FrameClock::shared().start(&fast, [](ContinuousClock::time_point) {}, 120);
        // The clock is read before the first count and again after the last, so the measured time
        // is never shorter than the span in which the frames were counted. A slow machine can
        // therefore only loosen the limit.
        const auto start = std::chrono::steady_clock::now();
        const quint64 before = view.frameCount();
        ASSERT_TRUE(test::waitUntil([&] { return view.frameCount() >= before + 15; }));
        const quint64 frames = view.frameCount() - before;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The extra 1 allows for a frame that falls right after the start. Fifteen frames must
        // thus take at least 14 / 30, about 0.47 seconds; ticking at 120 Hz they would take about
        // 0.13 and fail.
        EXPECT_LE(double(frames), seconds * 30 + 1);
    }
    // The client is taken off the shared clock before `fast` goes out of scope, so the clock does
    // not keep running into the next test.
    FrameClock::shared().stop(&fast);
}

TEST_F(WallpaperX11Test, TheDrawnFrameIsOnScreenAndComesBackWhenUncovered)
{
    VELTA_REQUIRE_X11();
    AnimatedWallpaperView view(Wallpaper::marmol, QGuiApplication::primaryScreen());
    // One moment over and over: every frame is the same picture.
    view.setTimeSource([] { return 820000017.5; });
    const QRect area(40, 60, 320, 200);
    view.setGeometry(area);
    view.show();
    // A busy machine may keep the loop drawing at every look: wait for a finished frame,
    // not for a moment between two.
    QImage frame;
    ASSERT_TRUE(test::waitUntil([&] {
        frame = view.frame();
        return !frame.isNull();
    }));
    EXPECT_TRUE(view.testAttribute(Qt::WA_PaintOnScreen)) << "frames go straight to the window, not through Qt";
    ASSERT_EQ(frame.size(), area.size());
    // The reference is drawn directly with the same style, size and moment as the view uses, so
    // the two must agree in every pixel and no tolerance is needed.
    QImage expected(area.size(), QImage::Format_RGB32), scratch;
    WallpaperRenderer::drawLive(expected, Wallpaper::marmol, 820000017.5, scratch);
    EXPECT_EQ(frame, expected);
    // Read through the test's own connection, so this proves the frame reached the server and not
    // merely the view's memory.
    EXPECT_TRUE(test::waitUntil([&] { return x.image(x.root, area) == frame; }));

    auto cover = std::make_unique<Probe>(area);
    cover->show();
    ASSERT_TRUE(test::waitUntil([&] { return !view.isAnimating(); }));
    ASSERT_TRUE(test::waitUntil([&] { return x.image(x.root, area).pixelColor(160, 100) == QColor(Qt::green); }));
    // The count is taken once the view reports that it has stopped and the cover is visibly on
    // screen. The 200 ms that follow would have room for about six frames at thirty a second.
    const quint64 frames = view.frameCount();
    ::usleep(200'000);
    EXPECT_EQ(view.frameCount(), frames) << "covered, it draws nothing";
    cover.reset();
    EXPECT_TRUE(test::waitUntil([&] { return x.image(x.root, area) == frame; })) << "uncovered, it shows its frame again";
    EXPECT_TRUE(test::waitUntil([&] { return view.frameCount() > frames; })) << "and draws on";
}

// Our shared memory segments of `bytes`, and whether each is already marked to go.
std::vector<bool> ourSegments(qsizetype bytes)
{
    std::vector<bool> marked;
    QFile table(QStringLiteral("/proc/sysvipc/shm"));
    // An unreadable table gives an empty list, the same answer as having no segment of that size.
    if (!table.open(QIODevice::ReadOnly))
        return marked;
    table.readLine(); // the heading
    while (!table.atEnd()) {
        // key shmid perms size cpid ...
        const QList<QByteArray> f = table.readLine().simplified().split(' ');
        // Size and creator's process id together pick out our segments. The permissions are
        // printed in octal, with the mark above the access bits: 1600 & 01000 is non-zero, so
        // marked, while 600 gives zero.
        if (f.size() > 4 && f[3].toLongLong() == bytes && f[4].toLongLong() == getpid())
            marked.push_back(f[2].toUInt(nullptr, 8) & 01000); // SHM_DEST
    }
    return marked;
}

TEST_F(WallpaperX11Test, APresentedImageIsNotReusedWhileTheServerMayStillReadIt)
{
    VELTA_REQUIRE_X11();
    // A bare window: nothing of Qt's draws on it.
    QWindow window;
    // The unusual size makes the segments easy to find later: 123 * 45 * 4 = 22140 bytes.
    window.setGeometry(500, 300, 123, 45);
    window.show();
    ASSERT_TRUE(test::waitUntil([&] { return window.isExposed(); }));
    auto presenter = Platform::framePresenter(window);
    ASSERT_TRUE(presenter);
    const QSize size(123, 45);
    const auto onScreen = [&] { return x.image(xcb_window_t(window.winId()), QRect(QPoint(), size)); };

    QImage first = presenter->nextFrame(size);
    ASSERT_EQ(first.size(), size);
    first.fill(Qt::red);
    presenter->present(first);
    QImage second = presenter->nextFrame(size);
    ASSERT_FALSE(second.isNull());
    // constBits() is compared because bits() may detach a shared image and return the address of a
    // fresh copy. The address is what tells the two buffers apart.
    EXPECT_NE(second.constBits(), first.constBits()) << "never the frame on screen";
    second.fill(Qt::blue);
    second.setPixel(0, 44, qRgb(1, 2, 3)); // rows in order, not flipped or shifted
    presenter->present(second);
    EXPECT_TRUE(test::waitUntil([&] { return onScreen() == second; }));

    // While another client holds the server, no put is done: the frame put before the
    // one on screen is not handed out again until the server says it has read it.
    xcb_grab_server(x.c);
    x.roundTrip(); // the server holds the grab before the next put reaches it
    // The blue frame is on screen, so the red one put before it has been read and its buffer can
    // come round again.
    QImage again = presenter->nextFrame(size);
    ASSERT_EQ(again.constBits(), first.constBits());
    again.fill(Qt::red);
    presenter->present(again);
    QImage other = presenter->nextFrame(size);
    ASSERT_EQ(other.constBits(), second.constBits()) << "its put was done before the grab";
    other.fill(Qt::blue);
    presenter->present(other);
    // Not the event loop: a round trip of Qt's own would wait for the grab.
    ::usleep(100'000);
    // Both buffers are now waiting on the held server, and a null image is how the presenter says
    // that none is free. A caller has to skip that frame and ask again later.
    EXPECT_TRUE(presenter->nextFrame(size).isNull()) << "the red one's put is not known to be done yet";
    xcb_ungrab_server(x.c);
    // Ungrabbing has no reply to wait for, so without the flush the request could sit in the queue
    // and leave the server held.
    xcb_flush(x.c);
    QImage third;
    ASSERT_TRUE(test::waitUntil([&] { return !(third = presenter->nextFrame(size)).isNull(); }));
    EXPECT_EQ(third.constBits(), first.constBits()) << "free again once the server said it is done";
    third.fill(Qt::yellow);
    presenter->present(third);
    EXPECT_TRUE(test::waitUntil([&] { return onScreen() == third; }));
    // Presents the last image a second time without a new frame being asked for; the picture on
    // screen must stay the same.
    presenter->presentAgain();
    EXPECT_TRUE(test::waitUntil([&] { return onScreen() == third; }));

    // The segments are marked to go as soon as both sides hold them, so a crash leaks
    // none; another size replaces the free one, and the rest go with the presenter.
    const qsizetype bytes = qsizetype(size.width()) * size.height() * 4;
    // Two entries show that the earlier frames used just two segments between them, and both
    // already carry the mark.
    EXPECT_EQ(ourSegments(bytes), (std::vector<bool>{true, true}));
    QImage bigger;
    ASSERT_TRUE(test::waitUntil([&] { return !(bigger = presenter->nextFrame(QSize(200, 100))).isNull(); }));
    bigger.fill(Qt::cyan);
    presenter->present(bigger);
    presenter.reset();
    // Order is kept within one connection only, so the round trip has to go over the application's
    // connection; one on the test's own would say nothing about the detaches.
    xcb_connection_t *c = X11::connection();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // the detaches are done
    EXPECT_TRUE(ourSegments(bytes).empty());
    EXPECT_TRUE(ourSegments(200 * 100 * 4).empty());
}

TEST_F(WallpaperX11Test, StoppingAndRebuilding)
{
    VELTA_REQUIRE_X11();
    manager->rebuild();
    EXPECT_TRUE(manager->windows().empty()) << "off: no window";
    manager->start(Wallpaper::niebla);
    const AnimatedWallpaperView *first = manager->windows().front().get();
    // The window id is read now, because the second start replaces the window. Ids are compared
    // rather than pointers, as a new object may be given the old one's address.
    const auto firstId = xcb_window_t(first->winId());
    manager->start(Wallpaper::niebla);
    ASSERT_EQ(manager->windows().size(), 1u);
    EXPECT_NE(xcb_window_t(manager->windows().front()->winId()), firstId) << "the same style still gets a new window";
    manager->stop();
    EXPECT_TRUE(manager->windows().empty());
    // Stopping clears the active flag but keeps the style's name, so the choice is remembered
    // while it is off.
    EXPECT_EQ(defaults.boolValue(QStringLiteral("animatedWallpaperActive")), false);
    EXPECT_EQ(defaults.string(QStringLiteral("animatedWallpaper")), QStringLiteral("niebla"));
    // A second manager on the same settings stands in for the next launch: it picks up the stored
    // style and stays off.
    AnimatedWallpaperManager relaunched(defaults);
    EXPECT_EQ(relaunched.current(), Wallpaper::niebla);
    EXPECT_FALSE(relaunched.isActive());
}

// Another program's desktop-icons window would hide the animated wallpaper: turning it on
// is refused and said so, and the stored choice stays as it was.
TEST_F(WallpaperX11Test, UnderAnotherProgramsDesktopWindowTheAnimatedWallpaperIsRefused)
{
    VELTA_REQUIRE_X11();
    const xcb_window_t icons = x.mapDesktopIcons();
    {
        // The expected warning is limited to this block, so the later start, which should succeed,
        // is not covered by it.
        test::ExpectedQtWarning covered(QStringLiteral("a desktop window of another program covers the animated wallpaper"));
        manager->start(Wallpaper::niebla);
    }
    EXPECT_FALSE(manager->isActive());
    EXPECT_TRUE(manager->windows().empty());
    ASSERT_TRUE(manager->error().has_value());
    EXPECT_TRUE(manager->error()->contains(QStringLiteral("iconos del escritorio"))) << manager->error()->toStdString();
    // No value at all is expected, which differs from a stored false: the refused start must not
    // have written the key.
    EXPECT_FALSE(defaults.boolValue(QStringLiteral("animatedWallpaperActive")).has_value()) << "the choice is not stored";

    xcb_destroy_window(x.c, icons);
    // The server must have removed the window before the next start looks for one. That start also
    // has to clear the earlier error.
    x.roundTrip();
    manager->start(Wallpaper::niebla);
    EXPECT_TRUE(manager->isActive());
    EXPECT_EQ(manager->windows().size(), 1u);
    EXPECT_FALSE(manager->error().has_value());
}

bool xrandr(const QStringList &args)
{
    // execute() returns a negative number when the program cannot be started or crashes, so a
    // missing xrandr counts as a failure too.
    return QProcess::execute(QStringLiteral("xrandr"), args) == 0;
}

// The one virtual screen as two side by side, as when a second display is attached,
// until undone or gone.
class SplitScreen {
public:
    SplitScreen()
    {
        // Each monitor is given as width/mm x height/mm + x + y: two of 720 pixels side by side
        // make up the 1440 of the screen. The first takes over the output named screen, the second
        // has none. If the first call fails, the second is not tried.
        ok = xrandr({QStringLiteral("--setmonitor"), QStringLiteral("velta-left"), QStringLiteral("720/190x900/240+0+0"),
                     QStringLiteral("screen")}) &&
             xrandr({QStringLiteral("--setmonitor"), QStringLiteral("velta-right"), QStringLiteral("720/190x900/240+720+0"),
                     QStringLiteral("none")});
    }
    // Runs also when an assertion leaves the test early, so later tests find one screen again.
    ~SplitScreen() { undo(); }
    void undo()
    {
        // The test undoes the split itself and the destructor follows, so the second call must do
        // nothing.
        if (m_undone)
            return;
        m_undone = true;
        xrandr({QStringLiteral("--delmonitor"), QStringLiteral("velta-left")});
        xrandr({QStringLiteral("--delmonitor"), QStringLiteral("velta-right")});
    }
    bool ok = false;

private:
    bool m_undone = false;
};

TEST_F(WallpaperX11Test, EachScreenGetsOneWindowOfItsSizeAfterAScreenChange)
{
    VELTA_REQUIRE_X11();
    manager->start(Wallpaper::constelacion);
    ASSERT_EQ(manager->windows().size(), 1u);
    SplitScreen split;
    ASSERT_TRUE(split.ok);
    // Qt hears of the new layout through events, some time after xrandr has returned; rebuilding
    // before that would still see one screen.
    ASSERT_TRUE(test::waitUntil([] { return QGuiApplication::screens().size() == 2; }));
    // What the application does after a screen change.
    manager->rebuild();
    std::vector<QRect> frames;
    for (const auto &w : manager->windows())
        frames.push_back(w->geometry());
    EXPECT_EQ(frames, (std::vector<QRect>{QRect(0, 0, 720, 900), QRect(720, 0, 720, 900)}));

    split.undo();
    ASSERT_TRUE(test::waitUntil([] { return QGuiApplication::screens().size() == 1; }));
    manager->rebuild();
    ASSERT_EQ(manager->windows().size(), 1u);
    EXPECT_EQ(manager->windows().front()->geometry(), QRect(0, 0, 1440, 900));
}

TEST_F(WallpaperX11Test, AStillWallpaperBecomesTheRootPicture)
{
    VELTA_REQUIRE_X11();
    // A picture whose halves tell where it landed: red on the left, blue on the right.
    QTemporaryDir resources;
    ASSERT_TRUE(QDir(resources.path()).mkpath(QStringLiteral("Wallpapers")));
    QImage picture(3456, 2160, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    // The temporary painter ends with this statement, so the picture is complete, and no longer
    // being painted on, when it is saved.
    QPainter(&picture).fillRect(0, 0, 1728, 2160, Qt::red);
    ASSERT_TRUE(picture.save(resources.filePath(QStringLiteral("Wallpapers/mareas-3456x2160.jpg")), "jpg", 60));
    picture.fill(Qt::yellow);
    ASSERT_TRUE(picture.save(resources.filePath(QStringLiteral("Wallpapers/ondas-3456x2160.jpg")), "jpg", 60));

    std::vector<std::unique_ptr<DesktopPictureBackend>> backends;
    backends.push_back(rootDesktopPicture());
    ChainedDesktopPicture desktop(std::move(backends));
    WallpaperStore store(desktop, resources.path());

    store.apply(Wallpaper::mareas);
    // Applying finishes later, with either a current picture or an error. Waiting for both lets a
    // failure show at once instead of after the timeout.
    ASSERT_TRUE(test::waitUntil([&] { return store.current() || store.error(); }));
    EXPECT_EQ(store.current(), Wallpaper::mareas);
    const xcb_pixmap_t pixmap = x.property(x.root, "_XROOTPMAP_ID", XCB_ATOM_PIXMAP);
    ASSERT_NE(pixmap, 0u);
    EXPECT_EQ(x.property(x.root, "ESETROOT_PMAP_ID", XCB_ATOM_PIXMAP), pixmap);
    // JPEG at quality 60 shifts colours a little, so each channel may be off by less than 40. Red
    // and blue differ by 255 in two channels and cannot be confused.
    auto near = [](QRgb c, QColor want) {
        return std::abs(qRed(c) - want.red()) < 40 && std::abs(qGreen(c) - want.green()) < 40 && std::abs(qBlue(c) - want.blue()) < 40;
    };
    // The picture and the screen are both 8:5, so the colour border at 1728 of 3456 lands at 720
    // of 1440. The points at 100 and 1340 lie well to either side of it.
    EXPECT_TRUE(near(x.pixel(pixmap, 100, 450), Qt::red));
    EXPECT_TRUE(near(x.pixel(pixmap, 1340, 450), Qt::blue));
    // With no window over it, the root shows it.
    EXPECT_TRUE(near(screenshot().pixel(300, 300), Qt::red));

    // Another picture replaces it, and the old one is freed.
    store.apply(Wallpaper::ondas);
    ASSERT_TRUE(test::waitUntil([&] { return store.current() == Wallpaper::ondas; }));
    const xcb_pixmap_t second = x.property(x.root, "_XROOTPMAP_ID", XCB_ATOM_PIXMAP);
    EXPECT_NE(second, pixmap);
    EXPECT_TRUE(near(x.pixel(second, 700, 450), Qt::yellow));
    // The old pixmap's id was kept from before the change, and asking the server for its geometry
    // must now fail.
    EXPECT_FALSE(x.exists(pixmap));

    // Another program's desktop-icons window covers the root: the picture is refused
    // and said so, not reported as applied.
    const xcb_window_t icons = x.mapDesktopIcons();
    test::ExpectedQtWarning covered(QStringLiteral("a desktop window of another program covers the root picture"));
    store.apply(Wallpaper::mareas);
    ASSERT_TRUE(test::waitUntil([&] { return store.error().has_value(); }));
    // After the refusal, both the store and the root property must still name the earlier picture.
    EXPECT_EQ(store.current(), Wallpaper::ondas);
    EXPECT_EQ(x.property(x.root, "_XROOTPMAP_ID", XCB_ATOM_PIXMAP), second);
    xcb_destroy_window(x.c, icons);
    x.roundTrip();
}

} // namespace
