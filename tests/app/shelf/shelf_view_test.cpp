#include "shelf/shelf_view.h"

#include "design/file_icons.h"
#include "design/pressable_button.h"
#include "design/transition_list.h"
#include "shelf/shelf_store.h"
#include "support/settings_fixture.h"
#include "wait.h"

#include <QFile>
#include <QImage>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

using namespace velta;

namespace {

class ShelfViewTest : public test::SettingsFixture {
protected:
    QUrl file(const QString &name)
    {
        QFile f(home.path() + QLatin1Char('/') + name);
        f.open(QIODevice::WriteOnly);
        return QUrl::fromLocalFile(f.fileName());
    }
    // The brightest pixel of the dashed frame along the page's top edge.
    static int frameBrightness(ShelfView &view)
    {
        QImage image(view.size(), QImage::Format_ARGB32);
        image.fill(Qt::black);
        view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        int best = 0;
        for (int x = 20; x < image.width() - 20; ++x)
            best = std::max(best, qGray(image.pixel(x, 0)));
        return best;
    }

    QList<QList<QUrl>> revealed;
    ShelfStore shelf{defaults, [this](const QList<QUrl> &urls) { revealed.append(urls); }};
};

} // namespace

TEST_F(ShelfViewTest, TheEmptyShelfInvitesADropAndBrightensUnderADrag)
{
    ShelfView view(shelf, prefs);
    view.resize(400, 100);
    EXPECT_EQ(view.emptySymbol(), QStringLiteral("tray"));
    EXPECT_EQ(view.emptyText(), QStringLiteral("Arrastra archivos a la isla"));
    const int faint = frameBrightness(view);

    view.setDropTargeted(true);
    EXPECT_EQ(view.emptySymbol(), QStringLiteral("tray.and.arrow.down.fill"));
    EXPECT_EQ(view.emptyText(), QStringLiteral("Suelta para guardar aquí"));
    EXPECT_GT(frameBrightness(view), faint + 60);
    EXPECT_GT(faint, 30) << "the frame is there at rest too";
}

TEST_F(ShelfViewTest, TilesAndActions)
{
    ShelfView view(shelf, prefs);
    view.resize(400, 100);
    shelf.add({file(QStringLiteral("informe.pdf")), file(QStringLiteral("foto.png"))});
    ASSERT_EQ(view.tiles().size(), 2);
    EXPECT_EQ(view.tiles().at(1)->accessibleName(), QStringLiteral("foto.png"));
    EXPECT_EQ(view.tiles().at(0)->accessibleDescription(), QStringLiteral("Arrástralo para usarlo; doble clic para abrirlo"));
    EXPECT_EQ(view.emptyText(), QString());
    view.setDropTargeted(true);
    EXPECT_EQ(view.emptyText(), QString()) << "a drag changes nothing with items";

    const QList<PressableButton *> actions = view.actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->accessibleName(), QStringLiteral("AirDrop"));
    EXPECT_FALSE(actions[0]->isEnabled()) << "no such service here: shown, disabled";
    EXPECT_EQ(actions[1]->toolTip(), QStringLiteral("Mostrar en la carpeta"));
    actions[1]->click();
    EXPECT_EQ(revealed, QList<QList<QUrl>>{shelf.urls()});
    EXPECT_EQ(actions[2]->toolTip(), QStringLiteral("Vaciar el tablero"));
    actions[2]->click();
    EXPECT_TRUE(shelf.items().isEmpty());
    EXPECT_EQ(view.emptySymbol(), QStringLiteral("tray.and.arrow.down.fill"));
}

// A tile drawn into a picture of another pixel ratio than its screen's (the island on a
// scaled Wayland output) looks its icon up at that ratio: one made at 1 would be enlarged.
TEST_F(ShelfViewTest, ATileDrawnAtAnotherRatioLooksItsIconUpAtThatRatio)
{
    ShelfView view(shelf, prefs);
    view.resize(400, 100);
    const QUrl sheet = file(QStringLiteral("cuentas.ods"));
    shelf.add({sheet});
    ASSERT_EQ(view.tiles().size(), 1);
    const QString path = sheet.toLocalFile();
    EXPECT_FALSE(FileIcons::shared().isKnown(path, 40, 2));
    QImage sharp(view.size() * 2, QImage::Format_ARGB32_Premultiplied);
    sharp.setDevicePixelRatio(2);
    sharp.fill(Qt::black);
    view.render(&sharp, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_TRUE(test::waitUntil([&] { return FileIcons::shared().isKnown(path, 40, 2); }));
}

// A big drop is one change of the shelf, only the tiles in view are built, and tiles
// already on the page stay as they are: the page once built a tile for every file of a
// drop, and froze the island for a second or more.
TEST_F(ShelfViewTest, ABigDropBuildsOnlyTheTilesInViewAndKeepsThoseThatWereThere)
{
    ShelfView view(shelf, prefs);
    view.resize(400, 100);
    view.show();
    shelf.add({file(QStringLiteral("primero.txt"))});
    QWidget *first = view.tiles().value(0);
    ASSERT_TRUE(first);

    QList<QUrl> drop;
    for (int i = 0; i < 2000; ++i)
        drop.append(file(QStringLiteral("f%1.%2").arg(i).arg(i % 3 ? QStringLiteral("pdf") : QStringLiteral("png"))));
    drop.append(drop.first()); // the same file twice in a drop is kept once
    int changes = 0;
    QObject::connect(&shelf, &ShelfStore::itemsChanged, [&] { ++changes; });
    EXPECT_TRUE(shelf.accept(drop));
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(shelf.items().size(), 2001);
    const QList<QWidget *> tiles = view.tiles();
    ASSERT_GE(tiles.size(), 5) << "the tiles in view are there";
    EXPECT_LE(tiles.size(), 12) << "and only they";
    EXPECT_EQ(tiles.first(), first) << "the tile that was there is kept";
    EXPECT_EQ(tiles.at(1)->accessibleName(), QStringLiteral("f0.png")) << "tiles in the shelf's order";

    // Scrolled to the end, the last files get their tiles and the first ones go.
    auto *scroll = view.findChild<QScrollArea *>();
    ASSERT_TRUE(scroll);
    scroll->horizontalScrollBar()->setValue(scroll->horizontalScrollBar()->maximum());
    EXPECT_GT(scroll->horizontalScrollBar()->maximum(), 2000 * 62) << "the strip is as long as all its tiles";
    const QList<QWidget *> end = view.tiles();
    ASSERT_FALSE(end.isEmpty());
    EXPECT_LE(end.size(), 12);
    EXPECT_EQ(end.last()->accessibleName(), QStringLiteral("f1999.pdf"));
    const QRect shown = end.last()->geometry().translated(scroll->widget()->pos());
    EXPECT_TRUE(scroll->viewport()->rect().contains(shown)) << "the last tile is in view";

    // Removing one at the start keeps the tiles in view as they were.
    scroll->horizontalScrollBar()->setValue(0);
    QWidget *third = view.tiles().value(2);
    shelf.remove(shelf.items().at(1));
    EXPECT_EQ(view.tiles().first(), first);
    EXPECT_EQ(view.tiles().at(1), third);
}

// Tiles come fading and growing from 0.6, and a removed one shrinks away where it stood
// while the next glides into its place.
TEST_F(ShelfViewTest, TilesComeAndGoWithATransition)
{
    ShelfView view(shelf, prefs);
    view.resize(400, 100);
    view.show();
    shelf.add({file(QStringLiteral("a.txt"))});
    QWidget *a = view.tiles().value(0);
    ASSERT_TRUE(a);
    EXPECT_LT(TransitionList::presence(a), 0.2) << "a new tile starts faint and small";
    EXPECT_TRUE(test::waitUntil([&] { return TransitionList::presence(a) == 1.0; }));

    shelf.add({file(QStringLiteral("b.txt"))});
    ASSERT_EQ(view.tiles().size(), 2);
    QWidget *b = view.tiles().at(1);
    EXPECT_TRUE(test::waitUntil([&] { return TransitionList::presence(b) == 1.0; }));
    const int aAt = a->x();
    ASSERT_GT(b->x(), aAt);

    shelf.remove(shelf.items().first());
    EXPECT_EQ(view.tiles(), QList<QWidget *>{b});
    QPointer<QWidget> leaving = a;
    EXPECT_GT(TransitionList::presence(a), 0.8) << "the removed tile leaves, not at once";
    EXPECT_GT(b->x(), aAt + 34) << "the other glides, not jumps";
    EXPECT_TRUE(test::waitUntil([&] { return !leaving; })) << "the removed tile goes when it has faded";
    EXPECT_TRUE(test::waitUntil([&] { return b->x() == aAt + 34; })) << "the one left is centred";

    // Under reduced motion tiles come and go at once.
    motion.set(true);
    shelf.add({file(QStringLiteral("c.txt"))});
    EXPECT_EQ(TransitionList::presence(view.tiles().at(1)), 1.0);
}

TEST(ShelfViewNames, ALongNameKeepsItsEndsOnTwoLines)
{
    QFont font;
    font.setPixelSize(9);
    EXPECT_EQ(ShelfView::tileLines(QStringLiteral("a.txt"), font, 62), QStringList{QStringLiteral("a.txt")});
    const QString name = QStringLiteral("presupuesto-definitivo-del-proyecto-de-reforma-2024-version-final.pdf");
    const QStringList lines = ShelfView::tileLines(name, font, 62);
    ASSERT_EQ(lines.size(), 2);
    const QString joined = lines.join(QString());
    EXPECT_TRUE(joined.startsWith(QStringLiteral("pres"))) << joined.toStdString();
    EXPECT_TRUE(joined.endsWith(QStringLiteral(".pdf"))) << joined.toStdString();
    EXPECT_TRUE(joined.contains(QChar(0x2026)));
}
