#include "island/island_window.h"

#include "island/island_controller.h"
#include "openbox_session.h"
#include "platform/linux/x11/x11_pointer_state.h"
#include "platform/linux/x11/x11_support.h"
#include "support/settings_fixture.h"
#include "qt_messages.h"
#include "wait.h"
#include "x11_display.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <array>

using namespace velta;

namespace {

const QColor panelBlue(40, 70, 160);

// Gives a window of ours a window type, for the window manager.
void setWindowType(QWidget &widget, const char *type)
{
    xcb_connection_t *c = X11::connection();
    const xcb_atom_t value = X11::atom(c, type, false);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(widget.winId()), X11::atom(c, "_NET_WM_WINDOW_TYPE", false),
                        XCB_ATOM_ATOM, 32, 1, &value);
    xcb_flush(c);
}

// A white desktop under everything, so the island's black is told from the background.
class WhiteDesktop : public QWidget {
public:
    WhiteDesktop()
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
    {
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::white);
        setPalette(p);
        setAutoFillBackground(true);
        setGeometry(0, 0, 1440, 900);
        setWindowType(*this, "_NET_WM_WINDOW_TYPE_DESKTOP");
    }
};

// A desktop's top panel: a blue strip with a white clock in its middle, a dock window
// that reserves its height along the top edge, as panels do.
class TopPanel : public QWidget {
public:
    explicit TopPanel(int height)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
    {
        setGeometry(0, 0, 1440, height);
        setWindowType(*this, "_NET_WM_WINDOW_TYPE_DOCK");
        xcb_connection_t *c = X11::connection();
        const xcb_window_t w = xcb_window_t(winId());
        // left, right, top, bottom, then the start and end of each edge's stretch.
        const std::array<std::uint32_t, 12> strut{0, 0, std::uint32_t(height), 0, 0, 0, 0, 0, 0, 1439, 0, 0};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, X11::atom(c, "_NET_WM_STRUT_PARTIAL", false),
                            XCB_ATOM_CARDINAL, 32, std::uint32_t(strut.size()), strut.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, X11::atom(c, "_NET_WM_STRUT", false), XCB_ATOM_CARDINAL, 32,
                            4, strut.data());
        xcb_flush(c);
    }

    static QRect clock(int height) { return {690, height / 2 - 5, 60, 10}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), panelBlue);
        p.fillRect(clock(height()), Qt::white);
    }
};

bool panelColoured(QRgb c)
{
    return std::abs(qRed(c) - panelBlue.red()) < 8 && std::abs(qGreen(c) - panelBlue.green()) < 8 &&
           std::abs(qBlue(c) - panelBlue.blue()) < 8;
}

bool blackish(QRgb c)
{
    return qRed(c) < 40 && qGreen(c) < 40 && qBlue(c) < 40;
}

class TopPanelX11Test : public test::SettingsFixture {
protected:
    X11PointerState pointer;
};

} // namespace

TEST_F(TopPanelX11Test, TheRestingIslandHangsBelowAReservedTopPanelAtMostANotchHigh)
{
    VELTA_REQUIRE_X11();
    ASSERT_TRUE(test::xdotool({QStringLiteral("mousemove"), QStringLiteral("100"), QStringLiteral("600")}));
    test::OpenboxSession wm;
    ASSERT_TRUE(wm.started()) << "openbox";
    // openbox asks its windows' state in KDE's words too, which Qt does not know.
    test::ExpectedQtWarning kdeState(QStringLiteral("Unhandled client message"), test::ExpectedQtWarning::Presence::Allowed);
    WhiteDesktop desktop;
    desktop.show();
    QScreen *screen = QGuiApplication::primaryScreen();

    struct Row {
        int strip, islandHeight;
    };
    for (const Row row : {Row{28, 28}, Row{64, 32}, Row{200, 32}}) {
        SCOPED_TRACE(row.strip);
        TopPanel panel(row.strip);
        panel.show();
        ASSERT_TRUE(test::waitUntil([&] { return screen->availableGeometry().top() == row.strip; }, 10000))
            << "the window manager reserves the panel's strip; available: "
            << screen->availableGeometry().top();

        IslandController controller(IslandController::Sources{}, modules, prefs, pointer,
                                    NotchMetrics::of(ScreenInfo::of(*screen)));
        IslandWindow window(controller, ScreenInfo::of(*screen));
        window.show();
        controller.startTracking();

        // The clock and the panel's lower edge stay in sight; the black island starts
        // right below the panel, as high as it rests.
        QImage shot;
        int top = -1, bottom = -1;
        const bool seen = test::waitUntil(
            [&] {
                shot = screen->grabWindow(0).toImage();
                const QRect clock = TopPanel::clock(row.strip);
                if (shot.pixel(clock.center()) != qRgb(255, 255, 255) || !panelColoured(shot.pixel(720, row.strip - 1)))
                    return false;
                top = bottom = -1;
                for (int y = 0; y < 300; ++y) {
                    if (!blackish(shot.pixel(720, y)))
                        continue;
                    if (top < 0)
                        top = y;
                    bottom = y;
                }
                if (shot.pixel(720, 400) != qRgb(255, 255, 255))
                    return false; // the desktop is not up yet
                return top == row.strip && bottom - top + 1 == row.islandHeight;
            },
            10000);
        EXPECT_TRUE(seen) << "island from y " << top << " to " << bottom;
        window.hide();
        panel.hide();
        ASSERT_TRUE(test::waitUntil([&] { return screen->availableGeometry().top() == 0; }, 10000));
    }
}
