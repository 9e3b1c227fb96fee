/*
 * Runs the settings window and its sidebar through what a user does and checks the result: the
 * table of sections, one window reused between calls to show, the footer about failed saves, and
 * keyboard focus. Some tests go through SettingsWindow, others build a SettingsView directly, on
 * the models and preferences of the shared fixture. Selecting a section replaces the form on the
 * right, so pointers into a form hold only until the next selection. Expected texts are the
 * Spanish ones on screen, and rewording them breaks these tests.
 */
#include "settings/settings_window.h"

#include "settings/forms/appearance_settings.h"
#include "settings/forms/island_preview.h"
#include "settings/forms/settings_form.h"
#include "island/island_root_view.h"
#include "platform/save_problems.h"
#include "support/settings_window_fixture.h"
#include "wait.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>

using namespace velta;
using Section = SettingsView::Section;

namespace {

class SettingsWindowTest : public test::SettingsWindowFixture {
protected:
    // The view as a window with the keyboard, its first row focused as by Tab.
    std::unique_ptr<SettingsView> viewWithTheKeyboard()
    {
        // The caller owns the view and must keep it alive while it uses the rows, which belong to
        // it.
        auto view = std::make_unique<SettingsView>(models, Section::appearance);
        view->resize(900, 600);
        view->show();
        view->activateWindow();
        // An EXPECT and not an ASSERT, because the ASSERT macros can only be used in functions
        // that return void.
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
        // The reason matters: the focus ring is expected after keyboard focus and not after a
        // click.
        view->row(Section::appearance)->setFocus(Qt::TabFocusReason);
        return view;
    }
};

} // namespace

TEST(SettingsSections, TheTenSectionsInOrderWithTheirIdsTitlesAndSymbols)
{
    struct Row {
        Section section;
        const char *id;
        const char *title;
        const char *symbol;
    };
    const QList<Row> table{
        {Section::appearance, "appearance", "Apariencia", "paintpalette.fill"},
        {Section::island, "island", "Isla", "capsule.fill"},
        {Section::motion, "motion", "Animación", "wand.and.stars"},
        {Section::wallpapers, "wallpapers", "Fondos", "photo.fill"},
        {Section::restScreen, "restScreen", "Pantalla de reposo", "moon.stars.fill"},
        {Section::portal, "portal", "Portal", "iphone.radiowaves.left.and.right"},
        {Section::hinge, "hinge", "Velta Holo", "laptopcomputer"},
        {Section::modules, "modules", "Módulos", "square.grid.2x2.fill"},
        {Section::lock, "lock", "Velta Lock", "lock.fill"},
        {Section::general, "general", "General", "gearshape.fill"},
    };
    // An ASSERT, since the loop below indexes allCases with the table's positions and a shorter
    // list would be read past its end.
    ASSERT_EQ(SettingsView::allCases.size(), table.size());
    for (int i = 0; i < table.size(); ++i) {
        const Row &row = table[i];
        SCOPED_TRACE(row.id);
        // Compared by position, so moving a section in the sidebar fails here even when its texts
        // are unchanged.
        EXPECT_EQ(SettingsView::allCases[i], row.section);
        EXPECT_EQ(SettingsView::id(row.section), QString::fromUtf8(row.id));
        EXPECT_EQ(SettingsView::title(row.section), QString::fromUtf8(row.title));
        EXPECT_EQ(SettingsView::symbol(row.section), QString::fromUtf8(row.symbol));
        // The way back from id to section, which closes the round trip for each row.
        EXPECT_EQ(SettingsView::fromId(QString::fromUtf8(row.id)), row.section);
    }
    EXPECT_EQ(SettingsView::tint(Section::island), QColor(Qt::black));
    // Ids are case-sensitive and are not the titles.
    for (const char *other : {"Portal", "Apariencia", "", "general "})
        EXPECT_EQ(SettingsView::fromId(QString::fromUtf8(other)), std::nullopt) << other;
}

TEST_F(SettingsWindowTest, OneWindowComesBackWithItsSectionUnlessAnotherIsAsked)
{
    SettingsWindow settings(models);
    settings.show();
    QWidget *window = settings.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->size(), QSize(820, 600));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Ajustes de Velta"));
    EXPECT_EQ(settings.view()->shownSection(), Section::appearance);
    EXPECT_TRUE(settings.view()->row(Section::appearance)->isChecked());
    EXPECT_NE(qobject_cast<AppearanceSettings *>(settings.view()->form()), nullptr);

    // A click anywhere on the row, right of its title too, selects it.
    QAbstractButton *lockRow = settings.view()->row(Section::lock);
    // Four pixels from the right edge at half height, well away from the title, so the whole row
    // has to react and not just its label.
    QTest::mouseClick(lockRow, Qt::LeftButton, {}, QPoint(lockRow->width() - 4, lockRow->height() / 2));
    EXPECT_EQ(settings.view()->shownSection(), Section::lock);
    EXPECT_TRUE(lockRow->isChecked());
    EXPECT_FALSE(settings.view()->row(Section::appearance)->isChecked());

    window->move(window->pos() + QPoint(13, 7));
    // Read back instead of computed, because the platform may place the window elsewhere than
    // asked.
    const QPoint moved = window->pos();
    settings.show();
    EXPECT_EQ(settings.window(), window);
    EXPECT_EQ(settings.view()->shownSection(), Section::lock) << "no section keeps the one shown";

    // A named section switches the view inside the same window; position and size must survive the
    // switch.
    settings.show(Section::portal);
    EXPECT_EQ(settings.window(), window);
    EXPECT_EQ(settings.view()->shownSection(), Section::portal);
    EXPECT_TRUE(settings.view()->row(Section::portal)->isChecked());
    EXPECT_EQ(window->pos(), moved);
    EXPECT_EQ(window->size(), QSize(820, 600));

    window->close();
    settings.show();
    EXPECT_EQ(settings.window(), window) << "closing only hides it";
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(settings.view()->shownSection(), Section::portal);
    // Smaller than the 820 by 600 the window opens with, so the user can shrink it by 60 and 40
    // pixels.
    EXPECT_EQ(window->minimumSize(), QSize(760, 560));
}

// A settings file that cannot be saved is said under every section, and only while it
// fails; a section shown anew keeps the line below it.
TEST_F(SettingsWindowTest, AFailingSaveIsSaidInTheFooterWhileItFails)
{
    SettingsWindow settings(models);
    settings.show();
    // Found by its object name, which is therefore part of what the window must keep.
    auto *footer = settings.window()->findChild<QLabel *>(QStringLiteral("saveProblem"));
    ASSERT_NE(footer, nullptr);
    // isHidden looks at the label's own flag, so the answer does not depend on whether the window
    // around it is on screen.
    EXPECT_TRUE(footer->isHidden());

    // The problem list is shared by the whole process and keyed by path, so the test has to clear
    // the same path before it ends.
    SaveProblems::shared().report(QStringLiteral("/x/defaults.json"), ENOSPC);
    EXPECT_FALSE(footer->isHidden());
    EXPECT_EQ(footer->text(), SaveProblems::settingsMessageFor(ENOSPC));
    EXPECT_TRUE(footer->text().contains(QStringLiteral("no queda espacio en el disco")));
    settings.show(Section::lock);
    auto *layout = static_cast<QVBoxLayout *>(settings.window()->layout());
    // indexOf gives -1 for a widget that is not in the layout, so this also fails if the footer
    // was dropped. With two items in the layout the footer has to be at index 1.
    EXPECT_EQ(layout->indexOf(footer), layout->count() - 1) << "the new section went below the footer";

    SaveProblems::shared().clear(QStringLiteral("/x/defaults.json"));
    EXPECT_TRUE(footer->isHidden());
}

TEST_F(SettingsWindowTest, OpeningAndLeavingEveryFormWritesNothing)
{
    // The bytes before any form exists; comparing whole contents catches even a value rewritten in
    // another format.
    const QByteArray before = settingsOnDisk();
    SettingsView view(models);
    view.resize(820, 600);
    view.show();
    for (Section section : SettingsView::allCases) {
        view.select(section);
        ASSERT_NE(view.form(), nullptr);
        // Lets work the form has queued run before the next selection replaces it, so that a
        // delayed write would be noticed too.
        QCoreApplication::processEvents();
    }
    // The loop ends on the last section, and this selection makes that form be left as well.
    view.select(Section::appearance);
    EXPECT_EQ(settingsOnDisk(), before);
}

TEST_F(SettingsWindowTest, ReturningToASectionBuildsAFreshFormOnTheCurrentValues)
{
    SettingsView view(models, Section::appearance);
    auto *first = qobject_cast<AppearanceSettings *>(view.form());
    ASSERT_NE(first, nullptr);
    // The page belongs to this form's preview alone, while the radius below goes to the
    // preferences. The new form must forget the first and show the second.
    first->preview()->controller().setPage(IslandController::Page::timer);
    prefs.setCornerRadius(30);

    view.select(Section::island);
    view.select(Section::appearance);
    // Freshness is judged by state and not by address, since a new form may be allocated where the
    // old one was. The first pointer is not used after the selections.
    auto *again = qobject_cast<AppearanceSettings *>(view.form());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->preview()->controller().page(), IslandController::Page::music);
    EXPECT_TRUE(test::showsText(again, QStringLiteral("30 pt")));
}

TEST_F(SettingsWindowTest, TheSidebarShowsItsFocusAndTheArrowsWalkItsSections)
{
    std::unique_ptr<SettingsView> shown = viewWithTheKeyboard();
    SettingsView &view = *shown;
    QAbstractButton *first = view.row(Section::appearance);
    ASSERT_TRUE(first->hasFocus());

    // A ring in the accent's blue around the focused row, none around the others.
    auto ringed = [](QAbstractButton *row) {
        // Renders the row and samples one pixel, halfway across and one below the top: x 100, y 1
        // in an image 200 wide. White fails on its red and black on its blue, so only a clearly
        // blue edge passes.
        const QImage image = row->grab().toImage();
        const QColor edge = image.pixelColor(image.width() / 2, 1);
        return edge.blue() > 180 && edge.red() < 120;
    };
    EXPECT_TRUE(ringed(first));
    EXPECT_FALSE(ringed(view.row(Section::island)));

    QTest::keyClick(first, Qt::Key_Down);
    EXPECT_TRUE(view.row(Section::island)->hasFocus());
    EXPECT_EQ(view.shownSection(), Section::island) << "the section follows the focus";
    EXPECT_TRUE(ringed(view.row(Section::island)));
    // Down to motion and Up again, so the walk is checked in both directions and ends on island.
    QTest::keyClick(view.row(Section::island), Qt::Key_Down);
    QTest::keyClick(view.row(Section::motion), Qt::Key_Up);
    EXPECT_EQ(view.shownSection(), Section::island);
    EXPECT_TRUE(view.row(Section::island)->hasFocus());
    // Clicked, a row is selected without taking the focus ring along.
    QTest::mouseClick(view.row(Section::general), Qt::LeftButton);
    EXPECT_EQ(view.shownSection(), Section::general);
    EXPECT_FALSE(ringed(view.row(Section::general)));
}

TEST_F(SettingsWindowTest, TabNeverStopsInsideThePictureOfTheIsland)
{
    std::unique_ptr<SettingsView> view = viewWithTheKeyboard();
    for (int press = 0; press < 40; ++press) {
        // The focused widget is asked for anew at each press, because the previous Tab has moved
        // it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        // Climbs from the focused widget to its window, so a control nested at any depth inside
        // the preview is caught.
        for (QWidget *w = focus; w; w = w->parentWidget())
            ASSERT_EQ(qobject_cast<IslandPreview *>(w), nullptr) << "press " << press;
    }
}
