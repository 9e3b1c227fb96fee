#include "design/drawing_caches.h"

#include "design/island_font.h"
#include "design/symbol.h"
#include "support/icon_theme.h"
#include "support/render.h"
#include "wait.h"

#include <QFontMetricsF>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// Draws what the pages draw most: elided text in the island's fonts, a symbol the icon
// theme gives and one Velta draws, and a label that keeps its own text layout.
class ProbePage : public QWidget {
public:
    ProbePage()
    {
        auto *label = new QLabel(QStringLiteral("Nota de voz · ñandú"), this);
        label->setFont(islandFont(font(), 13, QFont::Bold));
        label->setStyleSheet(QStringLiteral("color: white"));
        label->setGeometry(8, 60, 220, 24);
        resize(240, 90);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Symbol::draw(p, QStringLiteral("music.note"), QRectF(4, 4, 24, 24), 20, Qt::white);
        Symbol::draw(p, QStringLiteral("timer"), QRectF(4, 32, 24, 24), 20, Qt::white);
        const QFont title = islandFont(font(), 14, QFont::DemiBold);
        p.setFont(title);
        p.setPen(Qt::white);
        const QString text = QFontMetricsF(title).elidedText(
            QStringLiteral("Una canción con un título muy largo que no cabe"), Qt::ElideRight, 190);
        p.drawText(QRectF(36, 4, 200, 24), Qt::AlignLeft | Qt::AlignVCenter, text);
        p.setFont(islandFont(font(), 11, QFont::Normal));
        p.drawText(QRectF(36, 32, 200, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("0:42 / 3:07"));
    }
};

} // namespace

// What a closed island lets go of comes back the same: a page still shown and a page made
// again draw what they drew before, the theme's symbol from the theme.
TEST(DrawingCaches, PagesDrawTheSameAfterTheCachesAreDropped)
{
    // A theme of our own whose music icon is a plain square, unlike Velta's drawn note.
    QTemporaryDir themes;
    ASSERT_TRUE(test::useIconTheme(themes.path(), QStringLiteral("probe"), QStringLiteral("16x16/apps"),
                                   QStringLiteral("audio-x-generic-symbolic"), Qt::black));

    ProbePage shown;
    shown.show();
    // The theme's icons are looked up on a worker; Velta's own shows until they are in.
    EXPECT_TRUE(test::waitUntil([&] { return test::renderOnBlack(shown).pixelColor(10, 10) == QColor(Qt::white); }))
        << "the music symbol did not come from the theme";
    const QImage before = test::renderOnBlack(shown);

    forgetDrawingCaches();

    EXPECT_EQ(test::renderOnBlack(shown), before) << "a page still shown draws differently";
    ProbePage again;
    EXPECT_EQ(test::renderOnBlack(again), before) << "a page made again draws differently";
}
