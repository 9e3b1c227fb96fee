/*
 * Drives the timer page through its buttons, then checks the store's state and the colours of the
 * rendered picture. The page reads a store whose clock the test moves, so ring and digits can be
 * checked at exact moments. The digit checks render after each change of time and before reading
 * the text. The last two tests cover the chip button alone: its scale while pressed and its fill.
 */
#include "timer/timer_view.h"

#include "design/chip.h"
#include "design/rolling_digits.h"
#include "design/system_colors.h"
#include "timer/timer_store.h"

#include <QImage>
#include <QTest>

#include "support/render.h"
#include "wait.h"

#include <gtest/gtest.h>

using namespace velta;
using namespace std::chrono_literals;

namespace {

// A store on a clock the test moves, with a silent end sound.
struct ViewedTimer : TimerStore {
    ContinuousClock::time_point t = ContinuousClock::time_point(1000s);
    ViewedTimer()
    {
        m_now = [this] { return t; };
        m_playEndSound = [] {};
    }
    void advance(double s) { t += std::chrono::duration_cast<ContinuousClock::duration>(std::chrono::duration<double>(s)); }
    using TimerStore::finished;
    using TimerStore::run;
};

// Finds the first button with this text or accessible name that is visible within the page. Hidden
// buttons are skipped, so a match also shows that the right set of controls is on screen; null
// when there is none.
template <typename Button = QAbstractButton>
Button *button(QWidget &page, const QString &textOrLabel)
{
    for (Button *b : page.findChildren<Button *>())
        if (b->isVisibleTo(&page) && (b->text() == textOrLabel || b->accessibleName() == textOrLabel))
            return b;
    return nullptr;
}

// The view holds on to the timer, so the timer is declared first: it is built before the view and
// destroyed after it.
struct Page {
    ViewedTimer timer;
    TimerView view{timer};
    Page()
    {
        // Still digits, so two renders of one reading are equal; the roll has its own test.
        view.setReduceMotion(true);
        view.resize(460, 110);
        view.show();
    }
    QImage render() { return test::renderOnBlack(view); }
    // Fails the test when no visible button has this name. The assertion leaves only this helper,
    // so the caller's next lines still run.
    void click(const QString &name)
    {
        QAbstractButton *b = button(view, name);
        ASSERT_NE(b, nullptr) << name.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
    }
};

// Counts the pixels close to `colour`.
int countColour(const QImage &image, const QColor &colour)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Each channel may differ by at most 11, so edge pixels blended well into the black
            // are not counted.
            if (std::abs(c.red() - colour.red()) < 12 && std::abs(c.green() - colour.green()) < 12 &&
                std::abs(c.blue() - colour.blue()) < 12)
                ++n;
        }
    return n;
}

} // namespace

TEST(TimerView, APresetStartsItsOwnLengthAndEmpezarTheStepperValue)
{
    Page page;
    EXPECT_FALSE(page.view.showsActivePage());
    for (const char *preset : {"1 min", "5 min", "15 min", "30 min"})
        EXPECT_NE(button(page.view, QString::fromUtf8(preset)), nullptr) << preset;

    page.click(QStringLiteral("5 min"));
    EXPECT_TRUE(page.timer.isRunning());
    EXPECT_EQ(page.timer.total(), 300);
    EXPECT_EQ(page.timer.minutes(), 10) << "a preset leaves the stepper alone";
    EXPECT_TRUE(page.view.showsActivePage());

    page.click(QStringLiteral("Cancelar"));
    EXPECT_FALSE(page.timer.isActive());
    EXPECT_FALSE(page.view.showsActivePage());

    auto *stepper = page.view.findChild<MinuteStepper *>();
    ASSERT_NE(stepper, nullptr);
    // Steps are clamped to 1 to 180 minutes and reach the store at once: 10 - 100 gives 1, then 1
    // + 500 gives 180.
    stepper->stepBy(-100);
    EXPECT_EQ(page.timer.minutes(), 1);
    stepper->stepBy(500);
    EXPECT_EQ(page.timer.minutes(), 180);
    // The arrows: the upper half steps up, the lower half down.
    const QPoint down(stepper->width() - 6, stepper->height() - 4);
    // Two clicks on the lower half take 180 to 178, the length Empezar then starts.
    QTest::mouseClick(stepper, Qt::LeftButton, {}, down);
    QTest::mouseClick(stepper, Qt::LeftButton, {}, down);
    EXPECT_EQ(page.timer.minutes(), 178);
    page.click(QStringLiteral("Empezar"));
    EXPECT_EQ(page.timer.total(), 178 * 60);
    EXPECT_EQ(page.timer.phase(), TimerStore::Phase::countdown);
}

TEST(TimerView, PomodoroRestartsTheCount)
{
    Page page;
    // An old count of 4 tells the cases apart: without the restart, the finished work run below
    // would make it 5 instead of 1.
    page.timer.setCompletedPomodoros(4);
    EXPECT_EQ(button(page.view, QStringLiteral("Pomodoro"))->toolTip(),
              QStringLiteral("25 min de concentración y 5 de descanso"));
    page.click(QStringLiteral("Pomodoro"));
    EXPECT_EQ(page.timer.phase(), TimerStore::Phase::work);
    EXPECT_EQ(page.timer.total(), 1500);
    page.timer.finished();
    EXPECT_EQ(page.timer.completedPomodoros(), 1);
}

TEST(TimerView, TheRingFillsFromTheTopAndFreezesWhilePaused)
{
    Page page;
    page.timer.start(10, TimerStore::Phase::countdown);
    EXPECT_EQ(countColour(page.render(), SystemColor::orange()), 0) << "nothing has elapsed yet";

    page.timer.advance(150); // a quarter
    // 150 of 600 seconds have elapsed.
    EXPECT_DOUBLE_EQ(page.view.progress(), 0.25);
    QImage quarter = page.render();
    EXPECT_GT(countColour(quarter, SystemColor::orange()), 30);

    page.click(QStringLiteral("Pausar"));
    EXPECT_NE(button(page.view, QStringLiteral("Reanudar")), nullptr);
    const QImage paused = page.render();
    // Only the orange pixels are compared with the running page, because the pause button has
    // changed its name and the whole pictures may differ.
    EXPECT_EQ(countColour(paused, SystemColor::orange()), countColour(quarter, SystemColor::orange()));
    // Had the ring gone on, it would now stand at 350 of 600 seconds. Both pictures are of the
    // paused page, so they can be compared whole.
    page.timer.advance(200);
    EXPECT_EQ(page.render(), paused) << "a paused page does not change between ticks";

    page.click(QStringLiteral("Reanudar"));
    EXPECT_TRUE(page.timer.isRunning());
    EXPECT_NE(button(page.view, QStringLiteral("Pausar")), nullptr);

    // Starting over a running countdown replaces it. After 150 of 300 seconds the ring is half
    // full, in green for a rest.
    page.timer.start(5, TimerStore::Phase::rest);
    page.timer.advance(150);
    const QImage rest = page.render();
    EXPECT_GT(countColour(rest, SystemColor::green()), 30);
    EXPECT_EQ(countColour(rest, SystemColor::orange()), 0);
}

TEST(TimerView, TheSecondsRollDownExceptUnderReducedMotionOrForANewRun)
{
    for (bool reduce : {false, true}) {
        Page page;
        // The page's constructor turns reduced motion on, so each pass sets its own value.
        page.view.setReduceMotion(reduce);
        auto *time = page.view.findChild<RollingDigits *>();
        ASSERT_NE(time, nullptr);
        page.timer.start(1, TimerStore::Phase::countdown);
        // Rendering makes the digits take the new reading; the same call follows each change
        // below.
        page.render();
        EXPECT_EQ(time->text(), QStringLiteral("1:00"));
        EXPECT_FALSE(time->isRolling()) << "a new run shows its length at once";

        page.timer.advance(1);
        page.render();
        EXPECT_EQ(time->text(), QStringLiteral("0:59"));
        EXPECT_EQ(time->isRolling(), !reduce) << "reduced motion: " << reduce;

        // The digits last showed 0:59. Going to 5:00 is a new run, not a tick, so it must not roll
        // even with motion on.
        page.click(QStringLiteral("Cancelar"));
        page.click(QStringLiteral("5 min"));
        page.render();
        EXPECT_EQ(time->text(), QStringLiteral("5:00"));
        EXPECT_FALSE(time->isRolling()) << "no roll from the cancelled run's time";
    }
}

TEST(TimerView, ARunWithoutATotalKeepsTheRingEmpty)
{
    Page page;
    // run() without start() leaves the total at 0. Progress must then read 0 rather than divide
    // the 20 elapsed seconds by it.
    page.timer.run(30);
    page.timer.advance(20);
    EXPECT_TRUE(page.view.showsActivePage());
    EXPECT_EQ(page.view.progress(), 0);
    EXPECT_EQ(countColour(page.render(), SystemColor::orange()), 0);
}

TEST(Chip, ShrinksWhilePressedAndSpringsBack)
{
    Chip chip(QStringLiteral("Empezar"), true);
    chip.show();
    EXPECT_EQ(chip.height(), 22);
    EXPECT_EQ(chip.scale(), 1);

    QTest::mousePress(&chip, Qt::LeftButton);
    // The scale is animated, so the test waits until it comes within 0.002 of its target.
    EXPECT_TRUE(test::waitUntil([&] { return std::abs(chip.scale() - Chip::pressedScale) < 0.002; }));
    QTest::mouseRelease(&chip, Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return std::abs(chip.scale() - 1) < 0.002; }));

    Chip still(QStringLiteral("Cita"));
    still.setReduceMotion(true);
    still.show();
    QTest::mousePress(&still, Qt::LeftButton);
    // Under reduced motion the pressed scale is reached at once, so it is compared exactly and
    // without a wait.
    EXPECT_EQ(still.scale(), Chip::pressedScale);
}

TEST(Chip, AProminentChipIsWhiteAndTheOthersFaint)
{
    for (bool prominent : {true, false}) {
        Chip chip(QStringLiteral("Pomodoro"), prominent);
        // The chip is never shown here, so it is given its size by hand before rendering.
        chip.resize(chip.sizeHint());
        const QImage image = test::renderOnBlack(chip);
        // Just inside the left rounded end, away from the text.
        const QColor fill = image.pixelColor(8, chip.height() / 2);
        if (prominent)
            EXPECT_EQ(fill, QColor(Qt::white));
        else
            EXPECT_NEAR(fill.red(), 36, 3);
    }
}
