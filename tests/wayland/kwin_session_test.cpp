#include "kwin_test.h"
#include "layer_island.h"
#include "velta_process.h"

#include "shell/modules.h"
#include "support/settings_fixture.h"
#include "wait.h"

#include <QFile>
#include <QProcess>
#include <QTest>
#include <QWidget>

using namespace velta;

namespace {

constexpr int kwinCentreX = 720;

class KWinSessionTest : public test::SettingsFixture {
protected:
    test::KWinSession &kwin() { return *test::kwinSession; }

    // kwin's desktop is black, like the island: a white X11 strip along the top to see
    // it against.
    void showWhiteStrip()
    {
        strip = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        QPalette p = strip->palette();
        p.setColor(QPalette::Window, Qt::white);
        strip->setPalette(p);
        strip->setAutoFillBackground(true);
        strip->setGeometry(0, 0, 1440, 260);
        strip->show();
    }

    // How light the output is at `at`; -1 without a screenshot.
    int greyAt(QPoint at)
    {
        const QImage shot = kwin().screenshot({at, QSize(1, 1)});
        return shot.isNull() ? -1 : qGray(shot.pixel(0, 0));
    }

    // A Wayland program's window, white, which kwin puts in the middle of the output
    // (520…920 × 300…600); it starts a drag of `file` when pressed.
    bool openWaylandWindow(const QString &file)
    {
        source.start(QStringLiteral(VELTA_DRAG_SOURCE), {file});
        return source.waitForReadyRead(10000) && source.readLine().trimmed() == "ready" &&
               test::waitUntil([&] { return greyAt({720, 450}) > 200; });
    }

    // Where the resting body runs along the top of the strip: its width, and how far its
    // middle is from the output's.
    std::pair<int, int> restingBody()
    {
        const QImage row = kwin().screenshot({0, 12, 1440, 1});
        if (row.isNull())
            return {-1, -1};
        int left = kwinCentreX, right = kwinCentreX;
        while (left > 0 && qGray(row.pixel(left - 1, 0)) < 60)
            --left;
        while (right + 1 < row.width() && qGray(row.pixel(right + 1, 0)) < 60)
            ++right;
        return {right - left + 1, (left + right + 1) / 2 - kwinCentreX};
    }

    void TearDown() override
    {
        source.kill();
        source.waitForFinished();
    }

    std::unique_ptr<QWidget> strip;
    QProcess source;
};

} // namespace

TEST_F(KWinSessionTest, TheIslandSitsAtTheTopCentreOpensOnHoverAndClosesOnAWaylandWindow)
{
    VELTA_REQUIRE_KWIN();
    const QString file = home.path() + QStringLiteral("/nota.txt");
    ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly));
    ASSERT_TRUE(openWaylandWindow(file));
    showWhiteStrip();
    test::LayerIsland island(modules, prefs, defaults);
    ASSERT_TRUE(island.surface) << "kwin offers a layer shell";

    std::pair<int, int> body;
    EXPECT_TRUE(test::waitUntil([&] {
        body = restingBody();
        return std::abs(body.first - 190) <= 12 && std::abs(body.second) <= 1;
    })) << "the resting body is " << body.first << " wide, " << body.second << " off the centre";

    // XWayland would hear of no leave here: the surface hears it from kwin.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(kwin().movePointer(kwinCentreX, 10));
        ASSERT_TRUE(test::waitUntil([&] { return island.controller->state() == IslandState::expanded; }))
            << "round " << round;
        ASSERT_TRUE(kwin().movePointer(kwinCentreX, 450));
        EXPECT_TRUE(test::waitUntil([&] { return island.controller->state() != IslandState::expanded; }))
            << "round " << round;
    }
}

// The shortcut, five times: open, close, open, close, open. Once open, the island's
// surface has the keyboard, so XWayland's key grab hears neither the press's release nor
// the next press; each press still toggles.
TEST_F(KWinSessionTest, EveryPressOfTheShortcutTogglesTheIsland)
{
    VELTA_REQUIRE_KWIN();
    showWhiteStrip();
    // An X11 window with the keyboard, where the key grab hears the first press.
    QProcess other;
    other.start(QStringLiteral("xmessage"), {QStringLiteral("-geometry"), QStringLiteral("300x100+100+500"),
                                             QStringLiteral("otra ventana")});
    ASSERT_TRUE(other.waitForStarted());
    test::VeltaProcess velta;
    ASSERT_TRUE(test::waitUntil([&] { return std::abs(restingBody().first - 190) <= 12; }, 15000))
        << velta.output().toStdString();
    ASSERT_TRUE(kwin().movePointer(250, 550));
    ASSERT_TRUE(kwin().pressButton(true));
    ASSERT_TRUE(kwin().pressButton(false));
    // Below the resting body, inside the open island.
    const QPoint inside(kwinCentreX + 145, 120);
    for (int press = 1; press <= 5; ++press) {
        const bool open = press % 2 == 1;
        // kwin leaves the keyboard nowhere once the island's surface gives it back: the
        // X11 window is clicked again, as the grab hears keys only while it has them.
        if (open && press > 1) {
            ASSERT_TRUE(kwin().movePointer(250, 550));
            ASSERT_TRUE(kwin().pressButton(true));
            ASSERT_TRUE(kwin().pressButton(false));
            ASSERT_TRUE(kwin().movePointer(250, 880));
        }
        ASSERT_TRUE(kwin().key(56, true));  // Alt
        ASSERT_TRUE(kwin().key(57, true));  // Space
        ASSERT_TRUE(kwin().key(57, false));
        ASSERT_TRUE(kwin().key(56, false));
        EXPECT_TRUE(test::waitUntil([&] { return open ? greyAt(inside) < 60 : greyAt(inside) > 200; }, 10000))
            << "press " << press << " should " << (open ? "open" : "close") << " the island; "
            << velta.output().toStdString();
    }
    other.kill();
    other.waitForFinished();
}

TEST_F(KWinSessionTest, AClickOnATabOfTheOpenIslandSwitchesThePage)
{
    VELTA_REQUIRE_KWIN();
    showWhiteStrip();
    test::VeltaProcess velta;
    ASSERT_TRUE(test::waitUntil([&] { return std::abs(restingBody().first - 190) <= 12; }, 15000))
        << velta.output().toStdString();
    EXPECT_TRUE(velta.output().contains(QStringLiteral("layer-shell surface"))) << velta.output().toStdString();

    ASSERT_TRUE(kwin().movePointer(kwinCentreX, 10));
    // The chosen tab sits on a lighter pill, the others on the island's dark grey.
    const QPoint musicPill(kwinCentreX - 90, 157), shelfPill(kwinCentreX - 30, 157);
    auto lit = [&](QPoint at) {
        const int grey = greyAt(at);
        return grey > 45 && grey < 120;
    };
    auto unlit = [&](QPoint at) { return greyAt(at) <= 45; };
    ASSERT_TRUE(test::waitUntil([&] { return lit(musicPill) && unlit(shelfPill); }, 15000))
        << "music " << greyAt(musicPill) << ", shelf " << greyAt(shelfPill);
    ASSERT_TRUE(kwin().movePointer(shelfPill.x() + 8, shelfPill.y()));
    ASSERT_TRUE(kwin().pressButton(true));
    ASSERT_TRUE(kwin().pressButton(false));
    EXPECT_TRUE(test::waitUntil([&] { return lit(shelfPill) && unlit(musicPill); }))
        << "the shelf's tab is not the chosen one";
}

TEST_F(KWinSessionTest, AFileDraggedFromAWaylandWindowOntoTheNotchLandsOnTheShelf)
{
    VELTA_REQUIRE_KWIN();
    const QString file = home.path() + QStringLiteral("/informe.pdf");
    ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly));
    ASSERT_TRUE(openWaylandWindow(file));
    test::LayerIsland island(modules, prefs, defaults);
    ASSERT_TRUE(island.surface);

    ASSERT_TRUE(kwin().movePointer(kwinCentreX, 450));
    QTest::qWait(200);
    ASSERT_TRUE(kwin().pressButton(true));
    for (auto [x, y] : {std::pair{700, 350}, {720, 150}, {720, 30}, {720, 12}, {721, 10}}) {
        ASSERT_TRUE(kwin().movePointer(x, y));
        QTest::qWait(100);
    }
    EXPECT_TRUE(test::waitUntil([&] {
        return island.controller->state() == IslandState::expanded &&
               island.controller->page() == IslandController::Page::shelf;
    }, 3000));
    ASSERT_TRUE(kwin().movePointer(722, 11));
    ASSERT_TRUE(kwin().pressButton(false));
    QString told;
    EXPECT_TRUE(test::waitUntil([&] {
        told += QString::fromUtf8(source.readAllStandardOutput()).trimmed();
        return !told.isEmpty();
    }));
    EXPECT_EQ(told, QStringLiteral("copied"));
    ASSERT_TRUE(test::waitUntil([&] { return !island.shelf.items().isEmpty(); }));
    EXPECT_EQ(island.shelf.items().first().url, QUrl::fromLocalFile(file));
}
