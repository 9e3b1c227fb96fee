#include "lyrics/lyrics_stage.h"

#include "design/outside_text.h"
#include "design/pressable_button.h"
#include "design/progress_bar_view.h"
#include "design/symbol_button.h"
#include "lyrics/lyrics_stage_view.h"
#include "lyrics/rest_screen_watcher.h"
#include "lyrics/stage_window.h"
#include "design/artwork_view.h"
#include "music/artwork_palette.h"
#include "support/now_playing_fixture.h"

#include <QApplication>
#include <QBuffer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QRandomGenerator>
#include <QScreen>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <string>
#include <vector>

using namespace velta;
using namespace std::chrono_literals;

namespace {

// The brightest channel inside `area`.
int brightest(const QImage &image, const QRectF &area)
{
    int best = 0;
    const QRect r = area.toAlignedRect().intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            best = std::max({best, c.red(), c.green(), c.blue()});
        }
    return best;
}

// Where two pictures of one size differ by more than a level or two of a channel (the
// antialiased rim of a shape can differ by one between frames): the bounding box.
QRect stageDifferingBox(const QImage &a, const QImage &b)
{
    QRect box;
    for (int y = 0; y < a.height(); ++y) {
        const auto *ra = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *rb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int d = std::max({std::abs(qRed(ra[x]) - qRed(rb[x])), std::abs(qGreen(ra[x]) - qGreen(rb[x])),
                                    std::abs(qBlue(ra[x]) - qBlue(rb[x])), std::abs(qAlpha(ra[x]) - qAlpha(rb[x]))});
            if (d > 2)
                box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

// The stage drawn as at `now`, once the pictures it makes on workers have come: a frame
// drawn before they come goes without them.
QImage settledFrame(LyricsStageView &view, ContinuousClock::time_point now, const QDateTime &wall)
{
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    for (int pass = 0; pass < 4; ++pass) {
        {
            QPainter p(&image);
            view.paint(p, now, wall);
        }
        if (!view.picturesPending())
            break;
        test::waitUntil([&] { return !view.picturesPending(); }, 10000);
    }
    return image;
}

class LyricsStageTest : public test::NowPlayingFixture {
protected:
    LyricsStageTest() { LyricsStage::shared().setPreferences(&prefs); }
    ~LyricsStageTest() override
    {
        LyricsStage::shared().close();
        test::waitUntil([] { return !stageWindowLeft(); });
    }

    static bool stageWindowLeft()
    {
        const QWidgetList windows = QApplication::topLevelWidgets();
        return std::any_of(windows.cbegin(), windows.cend(),
                           [](QWidget *w) { return qobject_cast<StageWindow *>(w) != nullptr; });
    }

    void playAt(double t, bool playing = false)
    {
        NowPlayingInfo info = store.info();
        info.elapsed = t;
        info.isPlaying = playing;
        store.setInfo(info);
    }

    StageWindow *open(bool restMode)
    {
        LyricsStage::shared().show(store, restMode);
        StageWindow *w = LyricsStage::shared().window();
        if (w)
            test::waitUntil([&] { return w->windowHandle() && w->windowHandle()->isExposed(); });
        return w;
    }
};

} // namespace

// The stage's title and artist reach the font engine only through the outside-text cut.
TEST_F(LyricsStageTest, TitleAndArtistAreCutBeforeTheyAreShaped)
{
    NowPlayingInfo info = store.info();
    info.title = std::string(1000, 'x');
    info.artist = std::string(1000, 'y');
    store.setInfo(info);
    LyricsStageView view(store, prefs, {});
    view.resize(1440, 900);
    const int before = OutsideText::cutCount();
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    view.render(&image);
    // The texts are laid out on a worker.
    EXPECT_TRUE(test::waitUntil([&] { return OutsideText::cutCount() >= before + 2; }));
}

TEST_F(LyricsStageTest, LayoutOfA1440By900Screen)
{
    LyricsStageView view(store, prefs, {});
    const LyricsStageView::Layout l = view.layout(QSizeF(1440, 900), 1);
    EXPECT_DOUBLE_EQ(l.artwork, 288);
    EXPECT_DOUBLE_EQ(l.lyrics.width(), 518.4);
    EXPECT_DOUBLE_EQ(l.lyrics.height(), 446.4);
    EXPECT_DOUBLE_EQ(l.clockSize, 117);
    EXPECT_NEAR(l.dateSize, 19.89, 1e-9);
    EXPECT_DOUBLE_EQ(l.rowSpacing, 72);
    EXPECT_DOUBLE_EQ(l.clock.top(), 63);
    // The row is centred: column, spacing and list.
    EXPECT_NEAR(l.column.left(), (1440 - (288 + 72 + 518.4)) / 2, 1e-9);
    EXPECT_NEAR(l.lyrics.left(), l.column.right() + 72, 1e-9);
    EXPECT_NEAR(l.lyrics.center().y(), std::max(l.column.center().y(), l.lyrics.center().y()), 1e-9);
    // Without lyrics the column stands alone in the middle.
    EXPECT_NEAR(view.layout(QSizeF(1440, 900), 0).column.center().x(), 720, 1e-9);
    // The artwork is capped at 340 on a large screen and follows the height on a wide one.
    EXPECT_DOUBLE_EQ(view.layout(QSizeF(3000, 2000), 1).artwork, 340);
    EXPECT_DOUBLE_EQ(view.layout(QSizeF(1600, 600), 1).artwork, 204);
}

TEST(LyricsStageStyle, LinesDimBlurAndShrinkWithTheirDistance)
{
    struct Case {
        int distance;
        double blur, opacity, scale;
    };
    for (const Case &c : {Case{0, 0, 1, 1}, Case{-1, 0.7, 0.28, 0.96}, Case{1, 0.7, 0.4, 0.96},
                          Case{3, 2.1, 0.4, 0.96}, Case{4, 2.5, 0.4, 0.96}, Case{-9, 2.5, 0.28, 0.96}}) {
        SCOPED_TRACE(c.distance);
        EXPECT_NEAR(LyricsStageView::lineBlur(c.distance), c.blur, 1e-9);
        EXPECT_DOUBLE_EQ(LyricsStageView::lineOpacity(c.distance), c.opacity);
        EXPECT_DOUBLE_EQ(LyricsStageView::lineScale(c.distance), c.scale);
    }
}

TEST(LyricsStageStyle, KaraokeWordsBrightenFromAThirdToWhite)
{
    const Lyrics lyrics = Lyrics::fromLrc("[00:01.00]<00:01.00>uno <00:02.00>dos <00:03.00>tres\n[00:05.00]\n"
                                          "[00:08.00]fin");
    const auto words = LyricsStageView::karaoke(lyrics, 0, 2.5);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].text, QStringLiteral("uno "));
    EXPECT_EQ(words[2].text, QStringLiteral("tres"));
    EXPECT_DOUBLE_EQ(words[0].opacity, 1);
    EXPECT_NEAR(words[1].opacity, 0.32 + 0.68 * 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(words[2].opacity, 0.32);
    const auto gap = LyricsStageView::karaoke(lyrics, 1, 6);
    ASSERT_EQ(gap.size(), 1u);
    EXPECT_EQ(gap[0].text, QStringLiteral("• • •"));
    EXPECT_DOUBLE_EQ(gap[0].opacity, 0.32);
    EXPECT_TRUE(LyricsStageView::karaoke(lyrics, 7, 6).empty());
}

TEST(LyricsStageStyle, BlobsCircleTheCentreWithThePaletteInTurn)
{
    const QList<QColor> palette{Qt::red, Qt::blue};
    const auto at0 = LyricsStageView::blobs(QSizeF(1000, 500), palette, 0);
    EXPECT_NEAR(at0[0].centre.x(), 740, 1e-9);
    EXPECT_NEAR(at0[0].centre.y(), 250, 1e-9);
    EXPECT_DOUBLE_EQ(at0[0].diameter, 500); // 0.55 × 1000 is more than the height
    EXPECT_NEAR(at0[1].centre.x(), 500 + std::cos(2.1) * 240, 1e-9);
    EXPECT_NEAR(at0[1].centre.y(), 250 + std::sin(1.7) * 120, 1e-9);
    EXPECT_EQ(at0[0].colour, QColor(Qt::red));
    EXPECT_EQ(at0[1].colour, QColor(Qt::blue));
    EXPECT_EQ(at0[2].colour, QColor(Qt::red));
    const auto later = LyricsStageView::blobs(QSizeF(1000, 500), palette, 2);
    EXPECT_NEAR(later[2].centre.x(), 500 + std::cos(4.2 + 2) * 240, 1e-9);
    EXPECT_NEAR(later[2].centre.y(), 250 + std::sin(3.4 + 2.6) * 120, 1e-9);
    EXPECT_DOUBLE_EQ(LyricsStageView::blobs(QSizeF(1000, 2000), palette, 0)[0].diameter, 550);

    EXPECT_NEAR(LyricsStageView::blobTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0, 9), Qt::UTC)), 1, 1e-9);
}

TEST(LyricsStageStyle, TheDateLineIsSpanishWithACapital)
{
    EXPECT_EQ(LyricsStageView::dateLine(QDate(2025, 3, 3)), QStringLiteral("Lunes, 3 de marzo"));
    EXPECT_EQ(LyricsStageView::dateLine(QDate(2026, 12, 16)), QStringLiteral("Miércoles, 16 de diciembre"));
    EXPECT_EQ(LyricsStageView::dateLine(QDate(2024, 8, 31)), QStringLiteral("Sábado, 31 de agosto"));
}

TEST_F(LyricsStageTest, TheSungLineIsBrightestAndAClickOnAnyLineSeeksThere)
{
    lrc = "[00:01.00]uno\n[00:04.00]dos\n[00:07.00]tres\n[00:10.00]cuatro\n[00:13.00]cinco";
    ASSERT_TRUE(startPlayer([](test::FakeMprisPlayer &p) {
        p.status = QStringLiteral("Paused");
        p.positionUs = 8000000;
    }));
    ASSERT_TRUE(test::waitUntil([&] { return store.lyrics().has_value(); }));
    LyricsStageView view(store, prefs, {});
    view.resize(1440, 900);
    const QImage image = settledFrame(view, ContinuousClock::now(), QDateTime::currentDateTimeUtc());
    // "tres" is being sung: far brighter than the lines around it.
    ASSERT_FALSE(view.lineRect(2).isEmpty());
    const int sung = brightest(image, view.lineRect(2));
    EXPECT_GT(sung, brightest(image, view.lineRect(4)) + 40);
    EXPECT_GT(sung, brightest(image, view.lineRect(0)) + 40);
    // The list rests with the sung line 32 % down.
    const QRectF line = view.lineRect(2);
    const LyricsStageView::Layout l = view.layout(view.size(), 1);
    EXPECT_NEAR(line.top() + 0.32 * line.height(), l.lyrics.top() + 0.32 * l.lyrics.height(), 1);

    auto seeks = [&] { return player->count(QStringLiteral("SetPosition")); };
    QTest::mouseClick(&view, Qt::LeftButton, {}, view.lineRect(0).center().toPoint());
    ASSERT_TRUE(test::waitUntil([&] { return seeks() == 1; }));
    EXPECT_EQ(player->calls.last(), QStringLiteral("SetPosition /track/1 1000000"));
    QTest::mouseClick(&view, Qt::LeftButton, {}, view.lineRect(4).center().toPoint());
    ASSERT_TRUE(test::waitUntil([&] { return seeks() == 2; }));
    EXPECT_EQ(player->calls.last(), QStringLiteral("SetPosition /track/1 13000000"));
}

TEST_F(LyricsStageTest, TheSungLineLightsExactlyTheWordsReached)
{
    // No word stamps: the words share 17.1 s by their 25 characters, 0.684 s each:
    // uno 1–3.052, dos –5.104, tres –7.84, cuatro –11.944, cinco –15.364, seis –18.1.
    lrc = "[00:01.00]uno dos tres cuatro cinco seis\n[00:20.00]fin";
    ASSERT_TRUE(startPlayer([](test::FakeMprisPlayer &p) {
        p.status = QStringLiteral("Paused");
        p.positionUs = 1000000;
    }));
    ASSERT_TRUE(test::waitUntil([&] { return store.lyrics().has_value(); }));
    LyricsStageView view(store, prefs, {});
    view.resize(2560, 1440); // a lyric column wide enough for the line on one row
    const QDateTime wall = QDateTime::currentDateTimeUtc();
    auto shot = [&](double t) {
        playAt(t);
        return settledFrame(view, ContinuousClock::now(), wall);
    };
    const QImage unlit = shot(1.0);  // every fill 0
    const QImage lit = shot(19.95); // every fill 1, still the sung line
    const QRect line = view.lineRect(0).toAlignedRect().intersected(unlit.rect());
    ASSERT_FALSE(line.isEmpty());
    ASSERT_NEAR(view.lineRect(0).height(), view.lineRect(1).height(), 1) << "the line wrapped";
    auto level = [](const QImage &image, int x, int y) { return qGray(image.pixel(x, y)); };

    // The words: runs of columns where lighting changes the picture; the five widest
    // blanks between runs are the spaces between the six words.
    std::vector<std::pair<int, int>> runs;
    bool previous = false;
    for (int x = line.left(); x <= line.right(); ++x) {
        bool ink = false;
        for (int y = line.top(); y <= line.bottom() && !ink; ++y)
            ink = level(lit, x, y) - level(unlit, x, y) > 40;
        if (ink && !previous)
            runs.emplace_back(x, x);
        if (ink)
            runs.back().second = x;
        previous = ink;
    }
    ASSERT_GE(runs.size(), 6u);
    std::vector<int> gaps;
    for (std::size_t k = 1; k < runs.size(); ++k)
        gaps.push_back(runs[k].first - runs[k - 1].second);
    std::vector<int> widest = gaps;
    std::sort(widest.begin(), widest.end(), std::greater<>());
    const int space = widest[4];
    ASSERT_GT(space, widest.size() > 5 ? widest[5] : 0) << "no clear spaces between the words";
    std::vector<std::pair<int, int>> words{runs.front()};
    for (std::size_t k = 1; k < runs.size(); ++k) {
        if (gaps[k - 1] >= space)
            words.push_back(runs[k]);
        else
            words.back().second = runs[k].second;
    }
    ASSERT_EQ(words.size(), 6u);

    // How lit each word is: 0 at the base opacity, 1 at full white.
    auto litness = [&](const QImage &image) {
        std::vector<double> out;
        for (const auto &[from, to] : words) {
            double part = 0, whole = 0;
            for (int x = from; x <= to; ++x)
                for (int y = line.top(); y <= line.bottom(); ++y) {
                    part += level(image, x, y) - level(unlit, x, y);
                    whole += level(lit, x, y) - level(unlit, x, y);
                }
            out.push_back(part / whole);
        }
        return out;
    };
    struct Case {
        double t;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {1.0, {0, 0, 0, 0, 0, 0}},
        {6.472, {1, 1, 0.5, 0, 0, 0}}, // halfway through "tres"
        {13.654, {1, 1, 1, 1, 0.5, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_THAT(litness(shot(c.t)), ::testing::Pointwise(::testing::DoubleNear(0.08), c.expected));
    }
}

TEST_F(LyricsStageTest, WhilePlayingAFrameRedrawsOnlyWhatChangedAndMatchesAWholeRedraw)
{
    // Words a tenth of a second apart: the sung line changes from frame to frame.
    lrc = "[00:01.00]<00:01.00>uno <00:01.10>dos <00:01.20>tres <00:01.30>cuatro <00:01.40>cinco\n"
          "[00:09.00]seis\n[00:12.00]siete";
    ASSERT_TRUE(startPlayer([](test::FakeMprisPlayer &p) {
        p.status = QStringLiteral("Playing");
        p.positionUs = 1000000;
    }));
    ASSERT_TRUE(test::waitUntil([&] { return store.lyrics().has_value(); }));
    LyricsStageView view(store, prefs, {});
    view.resize(1440, 900);
    ASSERT_TRUE(view.blobsMoving());
    ASSERT_TRUE(test::waitUntil([&] { return view.artworkReady(); }, 10000));
    const auto now0 = ContinuousClock::now();
    // Just after a step of the background begins (they begin on quarter seconds).
    const QDateTime wall0 =
        QDateTime::fromMSecsSinceEpoch(QDateTime::currentDateTimeUtc().toSecsSinceEpoch() * 1000 + 10, Qt::UTC);
    QImage partial = settledFrame(view, now0, wall0);
    // A view that draws every frame whole: what each frame must look like.
    LyricsStageView fresh(store, prefs, {});
    fresh.resize(view.size());
    ASSERT_TRUE(test::waitUntil([&] { return fresh.artworkReady(); }, 10000));
    settledFrame(fresh, now0, wall0);
    ASSERT_TRUE(test::waitUntil([&] { return !view.picturesPending() && !fresh.picturesPending(); }, 10000));
    const qint64 whole = qint64(view.width()) * view.height();
    int wholeFrames = 0;
    for (int k = 1; k <= 12; ++k) {
        SCOPED_TRACE(k);
        const auto now = now0 + std::chrono::milliseconds(33 * k);
        const QDateTime wall = wall0.addMSecs(33 * k);
        const QRect area = view.frameArea(now, wall);
        if (area == view.rect()) {
            ++wholeFrames;
        } else {
            // Between steps only the sung line is drawn again: a small part of the screen.
            EXPECT_LT(qint64(area.width()) * area.height(), whole / 20);
        }
        if (!area.isEmpty()) {
            QPainter p(&partial);
            p.setClipRect(area);
            view.paint(p, now, wall, area);
        }
        QImage full(view.size(), QImage::Format_ARGB32_Premultiplied);
        {
            QPainter p(&full);
            view.paint(p, now, wall);
        }
        // Inside what was redrawn, the part matches the whole to the pixel: no seam.
        const QRect wrong =
            area.isEmpty() ? QRect() : stageDifferingBox(partial.copy(area), full.copy(area)).translated(area.topLeft());
        ASSERT_TRUE(wrong.isEmpty()) << "the part redrawn differs from the whole at " << wrong.x() << "," << wrong.y()
                                     << " " << wrong.width() << "×" << wrong.height() << "; redrawn: " << area.x()
                                     << "," << area.y() << " " << area.width() << "×" << area.height();
        // The whole, which may copy the list kept from earlier frames, is what a view
        // drawing everything shows.
        fresh.frameArea(now, wall);
        QImage expected(fresh.size(), QImage::Format_ARGB32_Premultiplied);
        {
            QPainter p(&expected);
            fresh.paint(p, now, wall);
        }
        const QRect stale = stageDifferingBox(full, expected);
        ASSERT_TRUE(stale.isEmpty()) << "the whole differs from a fresh one at " << stale.x() << "," << stale.y() << " "
                                     << stale.width() << "×" << stale.height();
        ASSERT_TRUE(test::waitUntil([&] { return !view.picturesPending() && !fresh.picturesPending(); }, 10000));
    }
    // 12 frames of 33 ms from just after a step cross one step (at 250 ms): one whole frame.
    EXPECT_EQ(wholeFrames, 1);
}

// The ink of the date and of the time sits on the middle of the screen whatever the
// digits: in the stage's serif (DejaVu Serif Bold here) the 1 inks the narrowest and
// stands furthest in, the 4 the widest, so a time starting with one and ending with the
// other has the most uneven sides.
TEST_F(LyricsStageTest, TheClockIsCentredUnderTheTopOfTheScreen)
{
    LyricsStageView view(store, prefs, {});
    view.resize(1440, 900);
    const LyricsStageView::Layout l = view.layout(view.size(), 0);
    const std::vector<QDateTime> walls{
        QDateTime(QDate(2026, 3, 4), QTime(1, 4)),   // narrowest first, widest last
        QDateTime(QDate(2026, 3, 4), QTime(11, 14)),
        QDateTime(QDate(2026, 9, 30), QTime(4, 41)), // widest first, narrowest last
        QDateTime(QDate(2026, 9, 30), QTime(0, 1)),
        QDateTime(QDate(2026, 12, 18), QTime(10, 0)),
        QDateTime(QDate(2026, 12, 18), QTime(20, 8)),
        QDateTime(QDate(2026, 5, 1), QTime(11, 11)),
        QDateTime(QDate(2026, 5, 1), QTime(14, 47)),
    };
    for (const QDateTime &wall : walls) {
        SCOPED_TRACE(wall.toString(QStringLiteral("d MMM H:mm")).toStdString());
        const QImage image = settledFrame(view, ContinuousClock::now(), wall);
        // The date and the time in white over the dark background: where each lights up,
        // the date's rows first, then after a wide gap (an accent's is narrow) the time's.
        std::vector<QRect> lines;
        for (int y = 0; y < int(l.clock.bottom()) + 40; ++y) {
            QRect row;
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) > 128)
                    row |= QRect(x, y, 1, 1);
            if (row.isEmpty())
                continue;
            if (lines.empty() || y - lines.back().bottom() > 8)
                lines.emplace_back();
            lines.back() |= row;
        }
        std::string found;
        for (const QRect &lit : lines)
            found += " " + std::to_string(lit.x()) + "," + std::to_string(lit.y()) + " " + std::to_string(lit.width()) + "×"
                + std::to_string(lit.height());
        ASSERT_EQ(lines.size(), 2u) << "not a date line and a time:" << found << "; the clock is laid at "
                                    << l.clock.top() << "…" << l.clock.bottom() << (view.picturesPending() ? ", pictures pending" : "");
        for (const QRect &lit : lines)
            EXPECT_NEAR(lit.left() + lit.right(), image.width() - 1, 2) << lit.left() << "…" << lit.right();
        EXPECT_GE(lines.front().top(), l.clock.top());
        EXPECT_LE(lines.front().top(), l.clock.top() + 12);
        EXPECT_LE(lines.back().bottom(), l.clock.bottom());
    }
}

TEST_F(LyricsStageTest, NothingPlayingShowsTheHintAndThePlayButton)
{
    LyricsStageView view(store, prefs, {});
    view.resize(1440, 900);
    EXPECT_EQ(view.playPauseButton()->symbol(), QStringLiteral("play.fill"));
    EXPECT_EQ(view.playPauseButton()->accessibleName(), QStringLiteral("Reproducir"));
    EXPECT_FALSE(view.hasBackdrop());
    EXPECT_FALSE(view.blobsMoving());
    EXPECT_EQ(view.closeButton()->accessibleName(), QStringLiteral("Cerrar letra"));

    store.setInfo(NowPlayingInfo{"Canción", "Banda", "", 200, 3, true, std::nullopt});
    EXPECT_EQ(view.playPauseButton()->symbol(), QStringLiteral("pause.fill"));
    EXPECT_EQ(view.playPauseButton()->accessibleName(), QStringLiteral("Pausa"));
    EXPECT_TRUE(view.blobsMoving());
    motion.set(true);
    EXPECT_FALSE(view.blobsMoving()); // still under reduced motion, even while playing
}

TEST_F(LyricsStageTest, TheStageOpensOnceFullScreenAndANewOneMayOpenWhileTheOldFades)
{
    LyricsStage &stage = LyricsStage::shared();
    StageWindow *first = open(false);
    ASSERT_NE(first, nullptr);
    stage.show(store, false);
    stage.show(store, true); // a rest screen while a stage is open does nothing either
    EXPECT_EQ(stage.window(), first);
    EXPECT_FALSE(first->restMode());
    EXPECT_EQ(first->geometry(), QGuiApplication::primaryScreen()->geometry());
    EXPECT_TRUE(first->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(first->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(test::waitUntil([&] { return first->opacity() >= 1; }));

    QPointer<StageWindow> old(first);
    stage.close();
    EXPECT_EQ(stage.window(), nullptr);
    stage.close(); // nothing more
    StageWindow *second = open(false);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, old.data());
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->isVisible());
    EXPECT_TRUE(test::waitUntil([&] { return !old; }));
    EXPECT_TRUE(second->isVisible());
}

TEST_F(LyricsStageTest, TheStageFollowsItsScreenWhenTheResolutionChanges)
{
    StageWindow *w = open(false);
    ASSERT_NE(w, nullptr);
    QScreen *screen = QGuiApplication::primaryScreen();
    const QRect before = screen->geometry();
    struct Case {
        QRect frame;
    };
    // Smaller, then larger than the stage was laid out for, then back.
    for (const Case &c : {Case{QRect(0, 0, 1024, 768)}, Case{QRect(0, 0, 1920, 1200)}, Case{before}}) {
        SCOPED_TRACE(c.frame.width());
        Q_EMIT screen->geometryChanged(c.frame);
        ASSERT_TRUE(test::waitUntil([&] { return w->geometry() == c.frame && w->view()->size() == c.frame.size(); }));
        // The clock, the artwork with its column and the controls all stay on the screen.
        LyricsStageView *view = w->view();
        const QRect inside = view->rect();
        const LyricsStageView::Layout l = view->layout(view->size(), 0);
        EXPECT_TRUE(inside.contains(l.clock.toAlignedRect())) << "the clock is cut";
        EXPECT_TRUE(inside.contains(l.column.toAlignedRect())) << "the artwork is off the screen";
        const QWidget *controls[] = {view->previousButton(), view->playPauseButton(), view->nextButton(),
                                     view->progressBar(), view->closeButton()};
        for (const QWidget *control : controls)
            EXPECT_TRUE(inside.contains(control->geometry())) << control->accessibleName().toStdString();
    }
}

TEST_F(LyricsStageTest, FadesInUnlessMotionIsReducedAndAlwaysFadesOut)
{
    StageWindow *w = open(false);
    ASSERT_NE(w, nullptr);
    EXPECT_LT(w->opacity(), 1);
    EXPECT_TRUE(test::waitUntil([&] { return w->opacity() >= 1; }));
    // Closing starts a fade: the window is still fully there until the frames take it out,
    // and it goes once it has faded.
    QPointer<StageWindow> fading = w;
    LyricsStage::shared().close();
    EXPECT_DOUBLE_EQ(w->opacity(), 1);
    EXPECT_DOUBLE_EQ(w->fadeTarget(), 0);
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(test::waitUntil([&] { return fading.isNull(); }));

    motion.set(true);
    StageWindow *still = open(false);
    ASSERT_NE(still, nullptr);
    EXPECT_DOUBLE_EQ(still->opacity(), 1);
    LyricsStage::shared().close();
    // Out over 0.25 s all the same.
    EXPECT_DOUBLE_EQ(still->opacity(), 1);
    EXPECT_DOUBLE_EQ(still->fadeTarget(), 0);
    EXPECT_TRUE(still->isVisible());
}

TEST_F(LyricsStageTest, InNormalModeKeysPlayAndChangeTrackAndEscapeCloses)
{
    ASSERT_TRUE(startPlayer());
    StageWindow *w = open(false);
    ASSERT_NE(w, nullptr);
    QWindow *window = w->windowHandle();
    QTest::keyClick(window, Qt::Key_Space);
    QTest::keyClick(window, Qt::Key_Right);
    QTest::keyClick(window, Qt::Key_Left);
    QTest::mouseMove(window, QPoint(400, 300));
    QTest::mouseMove(window, QPoint(10, 10));
    EXPECT_TRUE(test::waitUntil([&] {
        return player->count(QStringLiteral("PlayPause")) == 1 && player->count(QStringLiteral("Next")) == 1
            && player->count(QStringLiteral("Previous")) == 1;
    }));
    EXPECT_EQ(LyricsStage::shared().window(), w); // movement never closes it
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(LyricsStage::shared().window(), nullptr);
}

TEST_F(LyricsStageTest, TheRestScreenClosesOnAnyInputAndSwallowsIt)
{
    ASSERT_TRUE(startPlayer());
    enum class Input { moveFourThenOne, key, modifierThenKey, click, wheel };
    for (Input input : {Input::moveFourThenOne, Input::key, Input::modifierThenKey, Input::click, Input::wheel}) {
        SCOPED_TRACE(int(input));
        QCursor::setPos(100, 100);
        StageWindow *w = open(true);
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(w->restMode());
        QWindow *window = w->windowHandle();
        auto stillOpen = [&] { return LyricsStage::shared().window() == w; };
        switch (input) {
        case Input::moveFourThenOne:
            // 3 + 1 points in all keep it; one more closes it.
            QTest::mouseMove(window, QPoint(102, 100));
            QTest::mouseMove(window, QPoint(103, 101));
            EXPECT_TRUE(stillOpen());
            EXPECT_DOUBLE_EQ(w->travelled(), 4);
            QTest::mouseMove(window, QPoint(103, 102));
            break;
        case Input::key:
            QTest::keyClick(window, Qt::Key_Space);
            break;
        case Input::modifierThenKey:
            QTest::keyPress(window, Qt::Key_Shift);
            QTest::keyRelease(window, Qt::Key_Shift);
            EXPECT_TRUE(stillOpen());
            QTest::keyClick(window, Qt::Key_A);
            break;
        case Input::click:
            QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(200, 200));
            break;
        case Input::wheel: {
            QWheelEvent wheel(QPointF(200, 200), QPointF(200, 200), {}, QPoint(0, 120), Qt::NoButton, {},
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(window, &wheel);
            break;
        }
        }
        EXPECT_FALSE(stillOpen());
        EXPECT_TRUE(test::waitUntil([] { return !stageWindowLeft(); }));
    }
    // The key that closed it did not reach the player: a key the stage does pass on, sent
    // after them all, arrives alone.
    StageWindow *w = open(false);
    ASSERT_NE(w, nullptr);
    QTest::keyClick(w->windowHandle(), Qt::Key_Right);
    EXPECT_TRUE(test::waitUntil([&] { return player->count(QStringLiteral("Next")) == 1; }));
    EXPECT_EQ(player->count(QStringLiteral("PlayPause")), 0);
}

TEST_F(LyricsStageTest, TheWatcherOpensTheRestScreenOnlyWhenPlayingIdleEnabledAndClosed)
{
    double idle = 0;
    RestScreenWatcher watcher(store, defaults, [&] { return idle; });
    EXPECT_EQ(defaults.integer(RestScreenWatcher::minutesKey), 2);
    EXPECT_EQ(defaults.boolValue(RestScreenWatcher::enabledKey), true);

    struct Case {
        QVariant minutes;
        double limit;
    };
    for (const Case &c : {Case{0, 60}, Case{1, 60}, Case{-4, 60}, Case{3, 180}, Case{1e300, 6e7}, Case{2.7, 120}}) {
        defaults.set(RestScreenWatcher::minutesKey, c.minutes);
        EXPECT_DOUBLE_EQ(watcher.idleLimit(), c.limit) << c.minutes.toString().toStdString();
    }

    defaults.set(RestScreenWatcher::minutesKey, 0);
    store.setInfo(NowPlayingInfo{"Canción", "Banda", "", 200, 3, true, std::nullopt});
    idle = 59;
    watcher.check();
    EXPECT_EQ(LyricsStage::shared().window(), nullptr);
    idle = 60;
    defaults.set(RestScreenWatcher::enabledKey, false);
    watcher.check();
    EXPECT_EQ(LyricsStage::shared().window(), nullptr);
    defaults.set(RestScreenWatcher::enabledKey, true);
    playAt(3, false);
    watcher.check();
    EXPECT_EQ(LyricsStage::shared().window(), nullptr);

    // A normal stage already open stays as it is.
    playAt(3, true);
    StageWindow *normal = open(false);
    watcher.check();
    EXPECT_EQ(LyricsStage::shared().window(), normal);
    EXPECT_FALSE(normal->restMode());
    LyricsStage::shared().close();

    watcher.check();
    ASSERT_NE(LyricsStage::shared().window(), nullptr);
    EXPECT_TRUE(LyricsStage::shared().window()->restMode());

    EXPECT_FALSE(watcher.isStarted());
    watcher.start();
    EXPECT_TRUE(watcher.isStarted());
    EXPECT_TRUE(watcher.isTicking());
    // Nothing to check while nothing plays: the timer rests until playback starts again.
    playAt(3, false);
    EXPECT_FALSE(watcher.isTicking());
    playAt(3, true);
    EXPECT_TRUE(watcher.isTicking());
}

TEST_F(LyricsStageTest, ALargeArtworkIsDecodedWithoutStallingTheEventLoop)
{
    // About 10 MiB of PNG that does not compress.
    QImage noise(1800, 1800, QImage::Format_RGB32);
    for (int y = 0; y < noise.height(); ++y)
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(noise.scanLine(y)), noise.width());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    noise.save(&buffer, "PNG", 0);
    ASSERT_GT(png.size(), 8 << 20);
    const ArtworkBytes bytes(png.begin(), png.end());

    QElapsedTimer decode;
    decode.start();
    ASSERT_TRUE(ArtworkPalette::colors(bytes));
    const qint64 decodeMs = decode.elapsed();

    LyricsStageView view(store, prefs, {});
    view.resize(1440, 900);
    int paletteChanges = 0;
    QObject::connect(&store, &NowPlayingStore::paletteChanged, [&] { ++paletteChanges; });
    store.update(NowPlayingInfo{"Ruido", "Banda", "", 200, 3, false, bytes}, ScriptablePlayer::music);
    // Nothing was decoded on this thread, and while the workers decode the loop runs on.
    EXPECT_EQ(paletteChanges, 0);
    EXPECT_TRUE(store.artwork().isNull());
    qint64 longest = 0;
    QElapsedTimer sinceLast;
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] { longest = std::max(longest, sinceLast.restart()); });
    sinceLast.start();
    tick.start();
    ASSERT_TRUE(test::waitUntil([&] { return paletteChanges == 1 && view.hasBackdrop() && view.artworkReady(); }, 20000));
    tick.stop();
    // Decoded once, at the size the largest view draws.
    EXPECT_EQ(store.artwork().size(), QSize(ArtworkView::largestSide, ArtworkView::largestSide));
    EXPECT_LT(longest, decodeMs / 2) << "decoding alone takes " << decodeMs << " ms";
}
