#include "wallpapers/animated_wallpaper_manager.h"

#include "platform/frame_clock.h"
#include "platform/linux/desktop_picture_backends.h"
#include "platform/linux/json_file_defaults.h"
#include "temp_home.h"
#include "wait.h"
#include "wallpapers/animated_wallpaper_view.h"
#include "wallpapers/wallpaper_store.h"
#include "x11_display.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <tuple>

using namespace velta;

namespace {

template<typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A connection of the test's own, as another program on the display would have.
class Display {
public:
    Display()
        : c(xcb_connect(nullptr, nullptr))
    {
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }
    ~Display() { xcb_disconnect(c); }

    xcb_atom_t atom(const char *name)
    {
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, quint16(strlen(name)), name), nullptr),
                                         &std::free);
        return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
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
    QRgb pixel(xcb_drawable_t d, int x, int y)
    {
        Reply<xcb_get_image_reply_t> r(
            xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, qint16(x), qint16(y), 1, 1, ~0u), nullptr),
            &std::free);
        if (!r)
            return 0;
        return *reinterpret_cast<const quint32 *>(xcb_get_image_data(r.get())) | 0xFF000000u;
    }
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
    const auto at = [&](xcb_window_t w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    EXPECT_LT(at(ours), at(xcb_window_t(probe.winId())));

    // It draws, and what it draws moves.
    ASSERT_TRUE(test::waitUntil([&] {
        const QColor sky = screenshot().pixelColor(50, 850);
        return sky.blue() > sky.red();
    }));
    const QImage first = screenshot();
    QTest::qWait(600);
    const QImage later = screenshot();
    EXPECT_NE(first.copy(500, 300, 400, 300), later.copy(500, 300, 400, 300));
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
    Reply<xcb_generic_error_t> error(xcb_request_check(x.c, xcb_change_window_attributes_checked(x.c, x.root, XCB_CW_EVENT_MASK, &mask)),
                                     &std::free);
    ASSERT_FALSE(error) << "another client already takes the root's presses";
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("700"), QStringLiteral("400"),
                                                  QStringLiteral("click"), QStringLiteral("1")});
    bool pressed = false;
    QDeadlineTimer deadline(5000);
    while (!pressed && !deadline.hasExpired()) {
        while (auto *e = xcb_poll_for_event(x.c)) {
            if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS) {
                auto *press = reinterpret_cast<xcb_button_press_event_t *>(e);
                pressed = press->event == x.root && press->root_x == 700 && press->root_y == 400;
            }
            std::free(e);
        }
        QTest::qWait(10);
    }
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
    ASSERT_TRUE(test::waitUntil([&] { return view.isAnimating() && !view.isDrawingFrame(); }));
    // Far ahead of the clock's own ticks, which then all come too soon and draw nothing.
    auto start = ContinuousClock::now() + std::chrono::hours(1);
    for (const auto &[hz, ticks, frames] : {std::tuple{60, 120, 60}, std::tuple{30, 60, 60}, std::tuple{120, 240, 60}}) {
        SCOPED_TRACE(hz);
        const quint64 before = view.frameCount();
        for (int k = 0; k < ticks; ++k) {
            FrameClock::shared().tick(start + std::chrono::nanoseconds(1'000'000'000LL * k / hz));
            ASSERT_TRUE(test::waitUntil([&] { return !view.isDrawingFrame(); }));
        }
        EXPECT_EQ(view.frameCount() - before, quint64(frames));
        start += std::chrono::seconds(10);
    }
}

TEST_F(WallpaperX11Test, StoppingAndRebuilding)
{
    VELTA_REQUIRE_X11();
    manager->rebuild();
    EXPECT_TRUE(manager->windows().empty()) << "off: no window";
    manager->start(Wallpaper::niebla);
    const AnimatedWallpaperView *first = manager->windows().front().get();
    const auto firstId = xcb_window_t(first->winId());
    manager->start(Wallpaper::niebla);
    ASSERT_EQ(manager->windows().size(), 1u);
    EXPECT_NE(xcb_window_t(manager->windows().front()->winId()), firstId) << "the same style still gets a new window";
    manager->stop();
    EXPECT_TRUE(manager->windows().empty());
    EXPECT_EQ(defaults.boolValue(QStringLiteral("animatedWallpaperActive")), false);
    EXPECT_EQ(defaults.string(QStringLiteral("animatedWallpaper")), QStringLiteral("niebla"));
    AnimatedWallpaperManager relaunched(defaults);
    EXPECT_EQ(relaunched.current(), Wallpaper::niebla);
    EXPECT_FALSE(relaunched.isActive());
}

bool xrandr(const QStringList &args)
{
    return QProcess::execute(QStringLiteral("xrandr"), args) == 0;
}

// The one virtual screen as two side by side, as when a second display is attached,
// until undone or gone.
class SplitScreen {
public:
    SplitScreen()
    {
        ok = xrandr({QStringLiteral("--setmonitor"), QStringLiteral("velta-left"), QStringLiteral("720/190x900/240+0+0"),
                     QStringLiteral("screen")}) &&
             xrandr({QStringLiteral("--setmonitor"), QStringLiteral("velta-right"), QStringLiteral("720/190x900/240+720+0"),
                     QStringLiteral("none")});
    }
    ~SplitScreen() { undo(); }
    void undo()
    {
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
    QPainter(&picture).fillRect(0, 0, 1728, 2160, Qt::red);
    ASSERT_TRUE(picture.save(resources.filePath(QStringLiteral("Wallpapers/mareas-3456x2160.jpg")), "jpg", 60));
    picture.fill(Qt::yellow);
    ASSERT_TRUE(picture.save(resources.filePath(QStringLiteral("Wallpapers/ondas-3456x2160.jpg")), "jpg", 60));

    std::vector<std::unique_ptr<DesktopPictureBackend>> backends;
    backends.push_back(rootDesktopPicture());
    ChainedDesktopPicture desktop(std::move(backends));
    WallpaperStore store(desktop, resources.path());

    store.apply(Wallpaper::mareas);
    ASSERT_TRUE(test::waitUntil([&] { return store.current() || store.error(); }));
    EXPECT_EQ(store.current(), Wallpaper::mareas);
    const xcb_pixmap_t pixmap = x.property(x.root, "_XROOTPMAP_ID", XCB_ATOM_PIXMAP);
    ASSERT_NE(pixmap, 0u);
    EXPECT_EQ(x.property(x.root, "ESETROOT_PMAP_ID", XCB_ATOM_PIXMAP), pixmap);
    auto near = [](QRgb c, QColor want) {
        return std::abs(qRed(c) - want.red()) < 40 && std::abs(qGreen(c) - want.green()) < 40 && std::abs(qBlue(c) - want.blue()) < 40;
    };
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
    EXPECT_FALSE(x.exists(pixmap));
}

} // namespace
