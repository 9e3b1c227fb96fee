#include "shelf/drop_catcher.h"

#include "app_delegate.h"
#include "island/island_controller.h"
#include "island/island_root_view.h"
#include "island/island_window.h"
#include "platform/linux/x11/x11_pointer_state.h"
#include "shell/modules.h"
#include "shelf/shelf_store.h"
#include "support/settings_fixture.h"
#include "wait.h"
#include "x11_display.h"

#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>

using namespace velta;

namespace {

// The island as the application builds it: the window, the drop catcher over the notch
// and the shelf behind both.
class ShelfDropX11Test : public test::SettingsFixture {
protected:
    void SetUp() override
    {
        VELTA_REQUIRE_X11();
        test::xdotool({QStringLiteral("mousemove"), QStringLiteral("100"), QStringLiteral("700")});
        QScreen *screen = QGuiApplication::primaryScreen();
        const ScreenInfo info = ScreenInfo::of(*screen);
        const NotchMetrics metrics = NotchMetrics::of(info);
        controller = std::make_unique<IslandController>(IslandController::Sources{}, modules, prefs, pointer, metrics);
        window = std::make_unique<IslandWindow>(*controller, info);
        catcher = std::make_unique<DropCatcher>(
            AppDelegate::dropCatcherRect(info, metrics),
            [this] {
                ++entered;
                controller->fileDragEntered();
            },
            [this](const QList<QUrl> &urls) { shelf.add(urls); });
        window->rootView()->setDropCatcher(catcher.get());
        window->rootView()->acceptFiles = [this](const QList<QUrl> &urls) { return shelf.accept(urls); };
        window->show();
        controller->startTracking();
        ASSERT_TRUE(test::waitUntil([&] { return window->isVisible(); }));
        QTest::qWait(200);
    }

    // Drags `path` from a window at the left of the screen onto the notch, as a person
    // would with a file manager; what the source was told.
    QString dragOntoTheNotch(const QString &path)
    {
        QProcess source;
        source.start(QStringLiteral(VELTA_DRAG_SOURCE), {QStringLiteral("100"), QStringLiteral("400"), path});
        if (!source.waitForReadyRead(10000))
            return QStringLiteral("no source");
        source.readLine();
        QTest::qWait(300);
        test::xdotool({QStringLiteral("mousemove"), QStringLiteral("140"), QStringLiteral("440")});
        test::xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
        for (auto [x, y] : {std::pair{200, 380}, {400, 250}, {600, 100}, {700, 30}, {715, 12}, {720, 10}}) {
            test::xdotool({QStringLiteral("mousemove"), QString::number(x), QString::number(y)});
            QTest::qWait(150);
        }
        sawShelfPage = test::waitUntil([&] {
            return controller->state() == IslandState::expanded && controller->page() == IslandController::Page::shelf;
        }, 3000);
        test::xdotool({QStringLiteral("mousemove"), QStringLiteral("721"), QStringLiteral("11")});
        QTest::qWait(150);
        test::xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
        QString told;
        test::waitUntil([&] {
            told += QString::fromUtf8(source.readAllStandardOutput()).trimmed();
            return !told.isEmpty();
        }, 5000);
        // The source hears "copied" as soon as it sends the drop, before the target has
        // read the dropped data from it: a source gone by then leaves nothing to read.
        // A file manager stays; so does the source until the shelf has the files.
        if (told == QStringLiteral("copied"))
            test::waitUntil([&] { return !shelf.items().isEmpty(); }, 5000);
        source.kill();
        source.waitForFinished();
        return told;
    }

    X11PointerState pointer;
    std::unique_ptr<IslandController> controller;
    std::unique_ptr<IslandWindow> window;
    std::unique_ptr<DropCatcher> catcher;
    ShelfStore shelf{defaults, {}};
    int entered = 0;
    bool sawShelfPage = false;
};

} // namespace

TEST_F(ShelfDropX11Test, AFileDraggedOntoTheNotchOpensTheShelfAndStaysOnIt)
{
    const QString path = home.path() + QStringLiteral("/informe.pdf");
    QFile(path).open(QIODevice::WriteOnly);

    EXPECT_EQ(dragOntoTheNotch(path), QStringLiteral("copied"));
    EXPECT_TRUE(sawShelfPage);
    EXPECT_EQ(entered, 1);
    ASSERT_EQ(shelf.items().size(), 1);
    EXPECT_EQ(shelf.items().first().url, QUrl::fromLocalFile(path));
}

TEST_F(ShelfDropX11Test, WithTheShelfOffTheDropIsRefused)
{
    const QString path = home.path() + QStringLiteral("/foto.png");
    QFile(path).open(QIODevice::WriteOnly);
    modules.set(VeltaModule::shelf, false);

    EXPECT_EQ(dragOntoTheNotch(path), QStringLiteral("refused"));
    EXPECT_TRUE(shelf.items().isEmpty());
}
