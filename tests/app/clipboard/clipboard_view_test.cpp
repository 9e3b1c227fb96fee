/*
 * Puts text on a test pasteboard, lets a ClipboardStore pick it up, and checks what a
 * ClipboardView built on that store shows. Tests read the view back through its status texts, the
 * accessible names of its rows, the rows' positions and presence, and sometimes rendered pixels.
 * Control also runs the other way: a click on a row or button must change the store, and through
 * it the view. Two plain tests at the end call the static text and date helpers without a store.
 */
#include "clipboard/clipboard_view.h"

#include "design/outside_text.h"
#include "clipboard/clipboard_store.h"
#include "design/pressable_button.h"
#include "design/transition_list.h"
#include "support/fake_pasteboard.h"
#include "support/memory_secret_store.h"
#include "support/settings_fixture.h"
#include "wait.h"

#include <QAbstractButton>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

using namespace velta;

namespace {

class ClipboardViewTest : public test::SettingsFixture {
protected:
    // Member initialisers have run by the time this body starts, so the store exists and can be
    // started here. Waiting for the disk keeps start-up work from overlapping a test's first copy.
    ClipboardViewTest()
    {
        store.start();
        store.waitForDisk();
    }
    // Setting the board's text is half of a copy; check() makes the store look at the board. With
    // the wait after it, callers can read the entries or rows on their next line.
    void copy(const QString &text)
    {
        board.setText(text);
        store.check();
        store.waitForDisk();
    }
    QStringList labels(const ClipboardView &view) const
    {
        QStringList out;
        for (QWidget *row : view.rows())
            out.append(row->accessibleName());
        return out;
    }
    // What each row shows at its end: "Copiado" or the date.
    static QString trailing(QWidget *row)
    {
        QImage image(row->size(), QImage::Format_ARGB32);
        // A new QImage holds undefined pixels. Black has no green in it, so the background can't
        // pass for the mark.
        image.fill(Qt::black);
        row->render(&image);
        // "Copiado" is drawn in green; dates in grey.
        for (int x = image.width() - 2; x > image.width() / 2; --x)
            for (int y = 0; y < image.height(); ++y) {
                // Scans from the right edge to just past the middle, so the label on the left has
                // no say: an image 300 wide is read from x 298 down to 151.
                const QColor c = image.pixelColor(x, y);
                // A grey has equal channels and can't meet both limits: (130, 130, 130) passes on
                // green but fails on red.
                if (c.green() > 120 && c.red() < 120)
                    return QStringLiteral("green");
            }
        // Means that no green was found, so a row with nothing at its end gives this answer too.
        return QStringLiteral("grey");
    }

    // Declaration order matters: members are built from top to bottom, and the store's initialiser
    // uses the board and the secrets.
    test::FakePasteboard board;
    test::MemorySecretStore secrets;
    ClipboardStore store{home.dataHome(), ClipboardVault(QStringLiteral("test"), secrets), defaults, board,
                         [] { return std::optional<QString>(); }};
};

} // namespace

TEST_F(ClipboardViewTest, TheEmptyAndPausedLooks)
{
    ClipboardView view(store);
    view.resize(300, 120);
    EXPECT_EQ(view.statusText(), QStringLiteral("0 elementos"));
    EXPECT_EQ(view.emptyText(), QStringLiteral("Lo que copies aparecerá aquí"));
    EXPECT_EQ(view.pauseButton()->accessibleName(), QStringLiteral("Pausar el historial"));

    view.pauseButton()->click();
    EXPECT_TRUE(store.paused());
    // The pause takes the place of the count in the status text, here and with an entry listed
    // below.
    EXPECT_EQ(view.statusText(), QStringLiteral("En pausa"));
    EXPECT_EQ(view.emptyText(), QStringLiteral("El historial está en pausa"));
    EXPECT_EQ(view.pauseButton()->toolTip(), QStringLiteral("Reanudar"));
    EXPECT_EQ(view.pauseButton()->accessibleName(), QStringLiteral("Reanudar el historial"));

    // Entries stay listed while paused; one is counted in the singular.
    store.setPaused(false);
    copy(QStringLiteral("uno"));
    EXPECT_EQ(view.statusText(), QStringLiteral("1 elemento"));
    // Paused through the store this time, not the button, so the view has to follow a change it
    // did not start.
    store.setPaused(true);
    EXPECT_EQ(view.statusText(), QStringLiteral("En pausa"));
    EXPECT_EQ(view.emptyText(), QString());
    EXPECT_EQ(labels(view), QStringList{QStringLiteral("uno")});

    // Clearing works during a pause and doesn't end it, so the paused text comes back once the
    // list is empty.
    view.clearButton()->click();
    EXPECT_TRUE(store.entries().isEmpty());
    EXPECT_EQ(view.emptyText(), QStringLiteral("El historial está en pausa"));
}

// A long copy reaches the font engine only through the outside-text cut.
TEST_F(ClipboardViewTest, ALongCopyIsCutBeforeItIsShaped)
{
    copy(QString(5000, u'x'));
    // The counter is shared by the whole process, so only its growth tells anything. Read after
    // the copy and before the view exists, it leaves out cuts made while storing.
    const int before = OutsideText::cutCount();
    ClipboardView view(store);
    view.setReduceMotion(true);
    view.resize(320, 200);
    view.show();
    ASSERT_FALSE(view.rows().isEmpty());
    QImage image(view.rows().first()->size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    view.rows().first()->render(&image);
    EXPECT_GT(OutsideText::cutCount(), before);
}

TEST_F(ClipboardViewTest, TappingARowCopiesItBackAndMarksTheTopRow)
{
    copy(QStringLiteral("a"));
    copy(QStringLiteral("línea uno\nlínea dos"));
    copy(QStringLiteral("c"));
    // An image can't go through the text helper, so the entry is handed to the store directly. Its
    // bytes are no real picture, yet the row must still be listed as an image.
    store.copy(ClipEntry{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), ClipEntry::Content::ofImage("not png"), {}});
    ClipboardView view(store);
    view.setReduceMotion(true); // rows drawn at once, for the colours below
    view.resize(320, 200);
    view.show();
    EXPECT_EQ(view.statusText(), QStringLiteral("4 elementos"));
    EXPECT_EQ(labels(view), (QStringList{QStringLiteral("Imagen"), QStringLiteral("c"), QStringLiteral("línea uno línea dos"),
                                         QStringLiteral("a")}));

    // Newest first, "a" is at index 3. Tapping it moves the entry up instead of adding a second
    // one, hence still four rows below.
    QTest::mouseClick(view.rows().at(3), Qt::LeftButton);
    EXPECT_EQ(board.text(), QStringLiteral("a"));
    EXPECT_EQ(labels(view).first(), QStringLiteral("a"));
    EXPECT_EQ(view.copiedID(), store.entries().first().id);
    QTest::qWait(0); // the old rows go
    ASSERT_EQ(view.rows().size(), 4);
    EXPECT_EQ(trailing(view.rows().at(0)), QStringLiteral("green"));
    EXPECT_EQ(trailing(view.rows().at(1)), QStringLiteral("grey"));

    // The order is now "a", the image, "c", then the two lines, so index 2 is "c".
    QTest::mouseClick(view.rows().at(2), Qt::LeftButton);
    QTest::qWait(0);
    EXPECT_EQ(labels(view).first(), QStringLiteral("c"));
    EXPECT_EQ(trailing(view.rows().at(0)), QStringLiteral("green"));
    EXPECT_EQ(trailing(view.rows().at(1)), QStringLiteral("grey")) << "the mark moves";
}

TEST_F(ClipboardViewTest, DatesMoveOnWhileThePageIsShownOnly)
{
    copy(QStringLiteral("uno"));
    copy(QStringLiteral("dos"));
    // Starting the clock at this entry's own date makes its age exactly the seconds added later.
    QDateTime now = store.entries().first().date; // "dos"
    ClipboardView view(store);
    // Captured by reference: each change to the variable moves the view's time without a real
    // wait.
    view.setClock([&] { return now; });
    view.resize(320, 200);
    QTest::mouseClick(view.rows().at(1), Qt::LeftButton); // "uno" moves up, marked
    QTest::qWait(0);
    view.show();

    now = now.addSecs(120);
    EXPECT_TRUE(test::waitUntil([&] {
        return view.trailingTexts() == QStringList{QStringLiteral("Copiado"), QStringLiteral("hace 2 minutos")};
    }));

    view.hide();
    now = now.addSecs(60);
    // The clock is now 180 seconds past the entry, so a tick during this wait would turn the text
    // into 3 minutes.
    QTest::qWait(1300);
    EXPECT_EQ(view.trailingTexts().at(1), QStringLiteral("hace 2 minutos")) << "nothing ticks while hidden";
    view.show();
    // No event loop runs between show() and this check, so showing the page must itself refresh
    // the dates.
    EXPECT_EQ(view.trailingTexts().at(1), QStringLiteral("hace 3 minutos")) << "current as soon as it shows";
}

// A new row fades in at the top while the others glide down; a removed one fades out
// where it stood while the rows below close the gap.
TEST_F(ClipboardViewTest, RowsComeAndGoWithATransition)
{
    copy(QStringLiteral("uno"));
    ClipboardView view(store);
    view.resize(320, 200);
    view.show();
    // value(0) gives null for an empty list, which lets the assertion below fail cleanly where
    // at(0) would abort.
    QWidget *uno = view.rows().value(0);
    ASSERT_TRUE(uno);
    EXPECT_EQ(TransitionList::presence(uno), 1.0) << "rows there when the page opens are simply there";
    EXPECT_EQ(uno->y(), 0);

    copy(QStringLiteral("dos"));
    ASSERT_EQ(view.rows().size(), 2);
    QWidget *dos = view.rows().at(0);
    EXPECT_EQ(view.rows().at(1), uno) << "the row that was there is kept";
    // Read straight after the copy, before the fade has had time to get far; a long wait added
    // above would break this check.
    EXPECT_LT(TransitionList::presence(dos), 0.2) << "the new row starts faint";
    EXPECT_LT(uno->y(), 25) << "the old row glides down rather than jumps";
    EXPECT_TRUE(test::waitUntil([&] { return TransitionList::presence(dos) == 1.0 && uno->y() == 25; }));

    store.remove(store.entries().first());
    // A removed row leaves rows() at once, while its widget lives on to fade out.
    EXPECT_EQ(view.rows(), QList<QWidget *>{uno});
    // QPointer turns null when the widget is destroyed, so the wait below can see it go without
    // touching a dangling pointer.
    QPointer<QWidget> leaving = dos;
    EXPECT_GT(TransitionList::presence(dos), 0.8) << "the removed row fades out, not at once";
    EXPECT_TRUE(test::waitUntil([&] { return !leaving && uno->y() == 0; }));

    // With reduced motion the end state must hold at once, so nothing waits here: full presence,
    // and the older row already at 25.
    view.setReduceMotion(true);
    copy(QStringLiteral("tres"));
    EXPECT_EQ(TransitionList::presence(view.rows().at(0)), 1.0);
    EXPECT_EQ(view.rows().at(1)->y(), 25);
}

// A row is one line, whatever breaks the copied text's lines.
TEST(ClipboardViewRows, EveryLineBreakBecomesASpace)
{
    // The last three are Unicode's next line, line separator and paragraph separator, which a
    // search for \n and \r would miss.
    const QString breaks[] = {QStringLiteral("\n"), QStringLiteral("\r"), QStringLiteral("\v"), QStringLiteral("\f"),
                              QString(QChar(0x0085)), QString(QChar(0x2028)), QString(QChar(0x2029))};
    for (const QString &b : breaks)
        EXPECT_EQ(ClipboardView::rowText(QStringLiteral("uno") + b + QStringLiteral("dos")), QStringLiteral("uno dos"))
            << int(b.at(0).unicode());
    // A tab doesn't break the line, so it stays as it is.
    EXPECT_EQ(ClipboardView::rowText(QStringLiteral("a\tb")), QStringLiteral("a\tb"));
}

TEST(ClipboardViewDates, RelativeToNowInWholeUnits)
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    // Units are cut down, not rounded: 3599 seconds are 59 minutes and not an hour, and 800 days
    // are 2 years. A negative age puts the date after now and changes the wording to the future.
    const struct {
        qint64 ago;
        const char *text;
    } cases[] = {
        {0, "hace 0 segundos"},    {1, "hace 1 segundo"},     {59, "hace 59 segundos"}, {60, "hace 1 minuto"},
        {3599, "hace 59 minutos"}, {7200, "hace 2 horas"},    {86400, "hace 1 día"},    {8 * 86400, "hace 1 semana"},
        {40 * 86400, "hace 1 mes"}, {800 * 86400, "hace 2 años"}, {-120, "dentro de 2 minutos"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ClipboardView::relativeDate(now.addSecs(-c.ago), now), QString::fromUtf8(c.text)) << c.ago;
}

// A letter under a hundred thousand combining marks opens on the page like any copy: the
// row holds a bounded prefix, elided once, so painting it keeps the loop turning (the
// stall watchdog fails the test otherwise), and repaints cost no new elision.
TEST_F(ClipboardViewTest, AHugeGraphemeOpensOnThePageWithoutStalling)
{
    copy(QStringLiteral("a") + QString(100000, QChar(0x0301)));
    ASSERT_EQ(store.entries().size(), 1);
    ClipboardView view(store);
    view.resize(320, 140);
    view.show();
    ASSERT_TRUE(test::waitUntil([&] { return view.isVisible() && view.rows().size() == 1; }));
    QWidget *row = view.rows().first();
    // The whole text is one grapheme, so a cut made only at grapheme boundaries would keep all
    // 100,001 units. The limit has to hold inside a grapheme.
    EXPECT_LE(row->accessibleName().size(), ClipboardView::labelLength);
    for (int i = 0; i < 5; ++i) {
        // repaint() paints before it returns, and the wait then turns the event loop, so slow
        // painting shows up as a stall.
        row->repaint();
        QTest::qWait(20);
    }
    // Each face takes two UTF-16 units, 400 in all. A cut after an odd number of them would leave
    // half a pair at the end.
    const QString faces = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(200);
    EXPECT_FALSE(ClipboardView::labelPrefix(faces).back().isHighSurrogate()) << "a surrogate pair was split";
}
