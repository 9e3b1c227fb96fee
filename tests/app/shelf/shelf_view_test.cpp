#include "shelf/shelf_view.h"

#include "design/pressable_button.h"
#include "shelf/shelf_store.h"
#include "support/settings_fixture.h"

#include <QFile>
#include <QImage>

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
    EXPECT_EQ(view.emptyText(), QStringLiteral("Arrastra archivos al notch"));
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

// A big drop is one change of the shelf, and tiles already on the page stay as they are:
// the page once rebuilt every tile for every file of a drop, and froze for minutes.
TEST_F(ShelfViewTest, ABigDropIsOneChangeAndKeepsTheTilesThatWereThere)
{
    ShelfView view(shelf, prefs);
    view.resize(400, 100);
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
    ASSERT_EQ(tiles.size(), 2001);
    EXPECT_EQ(tiles.first(), first) << "the tile that was there is kept";
    EXPECT_EQ(tiles.last()->accessibleName(), QStringLiteral("f1999.pdf")) << "tiles in the shelf's order";

    // Removing one takes only its tile.
    shelf.remove(shelf.items().at(1));
    EXPECT_EQ(view.tiles().size(), 2000);
    EXPECT_EQ(view.tiles().first(), first);
    EXPECT_EQ(view.tiles().at(1), tiles.at(2));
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
