/*
 * Checks the cut that bounds text from outside before it is drawn, then checks that the drawing
 * code uses it. The first test compares OutsideText::cut with exact expected strings: text within
 * both limits, text beyond the grapheme limit, and a single grapheme beyond the unit limit. The
 * second test hands one enormous title to several views and card helpers and reads
 * OutsideText::cutCount before and after each. The two tests share the hostile string, so a slow
 * path shows up as a long run as well as a failed expectation.
 */
#include "design/outside_text.h"

#include "activities/live_activity_view.h"
#include "portal/arrival_card.h"
#include "shelf/shelf_view.h"
#include "weather/weather_card.h"

#include <QFont>
#include <QImage>
#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

#include <functional>

using namespace velta;

namespace {

// Each call moves to the end of the next grapheme, so the number of successful calls is the number
// of graphemes; -1 past the end stops the loop.
int graphemes(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() >= 0)
        ++count;
    return count;
}

// The marks join the letter placed before them, so a letter followed by marks(1000) is one
// grapheme of 1001 units.
QString marks(int n)
{
    return QString(n, QChar(0x0301)); // combining acute accent
}

// The calendar title that froze the island for seconds at every frame.
const QString hostile = QStringLiteral("Reunion") + marks(400000);

} // namespace

TEST(OutsideText, TextBeyondTheBoundsIsCutAtAGraphemeWithAnEllipsis)
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // a surrogate pair
    QString decomposed;
    // 150 graphemes of two units each, 300 units in all: it comes back whole as long as the limits
    // are no lower than that.
    for (int i = 0; i < 150; ++i)
        decomposed += QStringLiteral("e") + QChar(0x0301);
    struct Case {
        const char *name;
        QString text;
        Qt::TextElideMode where;
        QString expected;
    };
    // The ellipsis comes on top of the limits. In the case of one letter under its marks, the
    // letter takes one unit, which leaves maxUnits - 1 for marks. In the middle cut, the four
    // graphemes of ".pdf" count towards the second half, hence the - 4 on the run before them.
    const Case cases[] = {
        {"short text as it is", QStringLiteral("Reunión"), Qt::ElideRight, QStringLiteral("Reunión")},
        {"150 letters with their marks as they are", decomposed, Qt::ElideRight, decomposed},
        {"a long name keeps its first graphemes", QString(1000, u'x'), Qt::ElideRight,
         QString(OutsideText::maxGraphemes, u'x') + QChar(0x2026)},
        {"pairs are never split", emoji.repeated(300), Qt::ElideRight,
         emoji.repeated(OutsideText::maxGraphemes) + QChar(0x2026)},
        {"one letter under a thousand marks keeps what fits", QStringLiteral("a") + marks(1000), Qt::ElideRight,
         QStringLiteral("a") + marks(OutsideText::maxUnits - 1) + QChar(0x2026)},
        {"the middle cut keeps both ends", QString(1000, u'x') + QStringLiteral(".pdf"), Qt::ElideMiddle,
         QString(OutsideText::maxGraphemes / 2, u'x') + QChar(0x2026) + QString(OutsideText::maxGraphemes / 2 - 4, u'x') +
             QStringLiteral(".pdf")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OutsideText::cut(c.text, c.where), c.expected);
    }
    // The last letter carries all the marks: it goes whole, the graphemes before it stay.
    const QString cut = OutsideText::cut(hostile);
    EXPECT_EQ(cut, QStringLiteral("Reunio") + QChar(0x2026));
    // The extra one here and below is the ellipsis, which is a single unit and a single grapheme.
    EXPECT_LE(cut.size(), OutsideText::maxUnits + 1);
    EXPECT_LE(graphemes(cut), OutsideText::maxGraphemes + 1);
    // What was cut is within the bounds: a second cut leaves it.
    const QString middle = OutsideText::cut(hostile, Qt::ElideMiddle);
    EXPECT_EQ(OutsideText::cut(middle, Qt::ElideMiddle), middle);
}

// Every view that draws text from outside hands it to the one cut before it is shaped: a
// view that shapes it whole would take seconds here and leave the count where it was.
TEST(OutsideText, EveryViewThatDrawsOutsideTextCutsItFirst)
{
    // Rendering into an image runs the paint code before the call returns, so the cut count can be
    // compared straight afterwards with no window shown.
    const auto renderActivity = [](const LiveActivity &activity) {
        LiveActivityView view(NotchMetrics{190, 24, false}, 10);
        view.resize(326, 78);
        view.setActivity(activity);
        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        view.render(&image);
    };
    const auto renderWidget = [](QWidget &widget) {
        widget.resize(300, 80);
        QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        widget.render(&image);
    };
    struct Case {
        const char *view;
        std::function<void()> draw;
    };
    // The tile and arrival helpers are called directly, and their results are dropped because the
    // count is what is checked. The lambdas that capture by reference must run inside this test,
    // while the render helpers still exist.
    const Case cases[] = {
        {"a notice's title (event, transfer)",
         [&] { renderActivity(Notice{QStringLiteral("calendar"), hostile, QStringLiteral("En 5 min"), Qt::blue}); }},
        {"a notice's subtitle (sender's device)",
         [&] { renderActivity(Notice{QStringLiteral("calendar"), QStringLiteral("Texto"), hostile, Qt::blue}); }},
        {"a device's name", [&] { renderActivity(AirPodsStatus{hostile, 50, 50, {}}); }},
        {"a shelf tile's file name", [] { (void)ShelfView::tileLines(hostile, QFont(), 80); }},
        {"an arrival card's title", [] { (void)ArrivalCard::prepare(QImage(), hostile, 1); }},
        {"the weather card's place",
         [&] {
             Weather weather;
             weather.place = hostile;
             WeatherCard card(weather);
             renderWidget(card);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.view);
        // The count carries over from earlier cases and tests, so it is the rise that matters. Any
        // rise will do, as one drawing may cut more than once.
        const int before = OutsideText::cutCount();
        c.draw();
        EXPECT_GT(OutsideText::cutCount(), before);
    }
}
