/*
 * Checks the forms that set how the island looks and moves, in both directions: a control writes
 * its preference, and a preference changed elsewhere shows in the control. The reset is tested
 * against one group of values that must return and another that must stay. The last two tests
 * follow a change through to the screen by drawing an island, moving a control, drawing again and
 * comparing single pixels. Running animations are finished before each picture, or a pixel could
 * show a state in between.
 */
#include "settings/forms/appearance_settings.h"

#include "island/island_controller.h"
#include "island/island_root_view.h"
#include "settings/forms/island_preview.h"
#include "settings/forms/island_settings.h"
#include "settings/forms/motion_settings_form.h"
#include "settings/forms/settings_form.h"
#include "support/settings_window_fixture.h"
#include "weather/weather_store.h"
#include "wait.h"

#include <QComboBox>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

using namespace velta;
using P = Preferences;

namespace {

class LookFormsTest : public test::SettingsWindowFixture {
protected:
    // A person's move of a slider to a value.
    static void drag(RangeSlider *slider, double value)
    {
        ASSERT_NE(slider, nullptr);
        int steps = slider->slider()->maximum();
        // Turns the value into a share of the range and then into whole slider steps. A value
        // outside the range gives a position beyond the ends, which QSlider clamps: for corners
        // from 12 to 36, a drag to 40 asks for 28/24 of the way and stops at 36.
        slider->slider()->setValue(int(std::lround((value - slider->minimum()) / (slider->maximum() - slider->minimum()) * steps)));
    }
};

} // namespace

TEST_F(LookFormsTest, AppearanceControlsWriteTheirPreferenceAndShowOnlyTheRowsThatApply)
{
    AppearanceSettings form(models);
    form.resize(560, 900);
    form.show();
    auto *style = test::control<SegmentedControl>(&form, QStringLiteral("Estilo"));
    auto *clarity = test::control<RangeSlider>(&form, QStringLiteral("Claridad del cristal"));
    auto *tint = test::control<RangeSlider>(&form, QStringLiteral("Intensidad del azul"));
    auto *accent = test::control<QComboBox>(&form, QStringLiteral("Barras, brillos y letra"));
    auto *colour = test::control<QAbstractButton>(&form, QStringLiteral("Color"));
    ASSERT_TRUE(style && clarity && tint && accent && colour);

    // Dark: no clarity to move and no blue intensity.
    style->choose(2);
    EXPECT_EQ(prefs.glassStyle(), P::GlassStyle::dark);
    EXPECT_FALSE(clarity->isEnabled());
    EXPECT_FALSE(tint->isVisible());
    // Index 1 is the blue style, the one that has an intensity to set, so its row appears and the
    // clarity can be moved again.
    style->choose(1);
    EXPECT_EQ(prefs.glassStyle(), P::GlassStyle::velta);
    EXPECT_TRUE(clarity->isEnabled());
    EXPECT_TRUE(tint->isVisible());
    drag(tint, 0.25);
    // A slider has whole steps only, so the stored value may miss the wanted one by part of a
    // step.
    EXPECT_NEAR(prefs.tintStrength(), 0.25, 0.001);

    // The value labels cut toward zero, without losing a whole unit to rounding.
    for (auto [value, shown] : {std::pair{0.29, "29 %"}, {0.999, "99 %"}, {0.0, "0 %"}, {0.6, "60 %"}}) {
        // Set through the preference and not the slider, so the label has to follow the model.
        // 0.29 times 100 is 28.999999999999996 in floating point; a plain cut would show 28, while
        // 0.999 must still be cut to 99.
        prefs.setGlassClarity(value);
        EXPECT_TRUE(test::showsText(&form, QString::fromUtf8(shown))) << shown;
    }
    drag(clarity, 0.4);
    EXPECT_NEAR(prefs.glassClarity(), 0.4, 0.001);

    EXPECT_FALSE(colour->isVisible());
    accent->setCurrentIndex(2);
    Q_EMIT accent->activated(2);
    EXPECT_EQ(prefs.accentSource(), P::AccentSource::custom);
    EXPECT_TRUE(colour->isVisible());
    // Set while the custom source is active. Going back to the first source hides the row, but the
    // colour must survive.
    prefs.setCustomAccent(QColor(10, 200, 30));
    accent->setCurrentIndex(0);
    Q_EMIT accent->activated(0);
    EXPECT_FALSE(colour->isVisible());
    EXPECT_EQ(prefs.customAccent(), QColor(10, 200, 30)) << "the custom colour is kept for next time";

    auto *size = test::control<SegmentedControl>(&form, QStringLiteral("Tamaño de la isla"));
    size->choose(2);
    EXPECT_EQ(prefs.islandSize(), P::IslandSize::large);
    auto *corners = test::control<RangeSlider>(&form, QStringLiteral("Esquinas"));
    drag(corners, 40);
    EXPECT_EQ(prefs.cornerRadius(), 36) << "the slider stops at 36";
    // The other end of the range: 0 lies below it and is held at 12.
    drag(corners, 0);
    EXPECT_EQ(prefs.cornerRadius(), 12);
    // The label cuts here as well, so 23.7 reads 23 and not 24.
    prefs.setCornerRadius(23.7);
    EXPECT_TRUE(test::showsText(&form, QStringLiteral("23 pt")));
    test::control<QAbstractButton>(&form, QStringLiteral("Sombra al abrirse"))->click();
    EXPECT_FALSE(prefs.shadow());
}

TEST_F(LookFormsTest, ResetRestoresTheLookAndTheMotionAndNothingElse)
{
    // Each look and motion value set here differs from the one expected after the reset, so a
    // preference the reset forgets makes the test fail.
    prefs.setGlassStyle(P::GlassStyle::dark);
    prefs.setGlassClarity(0.2);
    prefs.setTintStrength(0.1);
    prefs.setAccentSource(P::AccentSource::custom);
    prefs.setCustomAccent(QColor(1, 2, 3));
    prefs.setIslandSize(P::IslandSize::small);
    prefs.setCornerRadius(33);
    prefs.setShadow(false);
    prefs.setBounce(0.9);
    prefs.setSpeed(0.6);
    prefs.setDropEffect(false);
    // From here on come preferences that are neither look nor motion. They are set so the test can
    // prove that the reset leaves them alone.
    prefs.setOpenMode(P::OpenMode::click);
    prefs.setCloseDelay(0.8);
    prefs.setHaptics(false);
    prefs.setOpenOnMusic(true);
    prefs.setCompactArtwork(false);
    prefs.setCompactBars(false);
    prefs.setShowLyrics(false);

    AppearanceSettings form(models);
    test::control<QAbstractButton>(&form, QStringLiteral("Restablecer apariencia"))->click();

    EXPECT_EQ(prefs.glassStyle(), P::GlassStyle::clear);
    // Compared without a tolerance, since the reset has to store these values themselves and not a
    // rounded slider position.
    EXPECT_EQ(prefs.glassClarity(), 1.0);
    EXPECT_EQ(prefs.tintStrength(), 0.6);
    EXPECT_EQ(prefs.accentSource(), P::AccentSource::artwork);
    EXPECT_EQ(prefs.islandSize(), P::IslandSize::standard);
    EXPECT_EQ(prefs.cornerRadius(), 24);
    EXPECT_TRUE(prefs.shadow());
    EXPECT_EQ(prefs.bounce(), 0.4);
    EXPECT_EQ(prefs.speed(), 0.42);
    EXPECT_TRUE(prefs.dropEffect());
    // Untouched:
    EXPECT_EQ(prefs.customAccent(), QColor(1, 2, 3));
    EXPECT_EQ(prefs.openMode(), P::OpenMode::click);
    EXPECT_EQ(prefs.closeDelay(), 0.8);
    EXPECT_FALSE(prefs.haptics());
    EXPECT_TRUE(prefs.openOnMusic());
    EXPECT_FALSE(prefs.compactArtwork());
    EXPECT_FALSE(prefs.compactBars());
    EXPECT_FALSE(prefs.showLyrics());
}

TEST_F(LookFormsTest, IslandAndMotionControlsWriteTheirPreference)
{
    IslandSettings island(models);
    auto *openMode = test::control<QComboBox>(&island, QStringLiteral("Se abre"));
    openMode->setCurrentIndex(1);
    Q_EMIT openMode->activated(1);
    EXPECT_EQ(prefs.openMode(), P::OpenMode::click);
    EXPECT_TRUE(test::showsText(&island, QStringLiteral("0.2 s"))) << "0.16 rounds to one decimal";
    drag(test::control<RangeSlider>(&island, QStringLiteral("Espera al cerrar")), 0.5);
    EXPECT_NEAR(prefs.closeDelay(), 0.5, 0.001);
    EXPECT_TRUE(test::showsText(&island, QStringLiteral("0.5 s")));
    struct Switch {
        const char *label;
        // A pointer to the getter lets one loop cover four switches, with each label tied to the
        // preference it should change.
        bool (P::*read)() const;
    };
    // No trackpad feedback here: the switch is shown disabled, with the reason.
    auto *haptics = test::control<ToggleSwitch>(&island, QString::fromUtf8("Vibración del trackpad al abrirse"));
    ASSERT_NE(haptics, nullptr);
    EXPECT_FALSE(haptics->isEnabled());
    EXPECT_TRUE(test::showsText(&island, QString::fromUtf8("Este ordenador no ofrece vibración del trackpad.")));
    for (const Switch &s : {Switch{"Abrir siempre en Música", &P::openOnMusic},
                            Switch{"Carátula a la izquierda", &P::compactArtwork},
                            Switch{"Ecualizador a la derecha", &P::compactBars},
                            Switch{"Mostrar la letra en la isla cuando la haya", &P::showLyrics}}) {
        SCOPED_TRACE(s.label);
        auto *toggle = test::control<ToggleSwitch>(&island, QString::fromUtf8(s.label));
        ASSERT_NE(toggle, nullptr);
        // The loop takes the value it finds and expects the opposite after the click, so it does
        // not depend on the defaults.
        bool before = (prefs.*s.read)();
        EXPECT_EQ(toggle->isChecked(), before);
        toggle->click();
        EXPECT_EQ((prefs.*s.read)(), !before);
    }

    MotionSettingsForm motionForm(models);
    // Lies below the range, so the computed position is negative, a third of the way before the
    // start, and the slider holds at its lowest speed.
    drag(test::control<RangeSlider>(&motionForm, QStringLiteral("Velocidad")), 0.1);
    EXPECT_EQ(prefs.speed(), 0.25) << "the speed stays within 0.25…0.7";
    drag(test::control<RangeSlider>(&motionForm, QStringLiteral("Rebote")), 0.7);
    EXPECT_NEAR(prefs.bounce(), 0.7, 0.001);
    test::control<ToggleSwitch>(&motionForm, QStringLiteral("Efecto gota al cambiar de forma"))->click();
    EXPECT_FALSE(prefs.dropEffect());
    // A reset made elsewhere shows here at once.
    AppearanceSettings::resetAppearance(prefs);
    EXPECT_TRUE(test::control<ToggleSwitch>(&motionForm, QStringLiteral("Efecto gota al cambiar de forma"))->isChecked());
    // Read back from a slider with whole steps, hence the tolerance around 0.42.
    EXPECT_NEAR(test::control<RangeSlider>(&motionForm, QStringLiteral("Velocidad"))->value(), 0.42, 0.001);
}

TEST_F(LookFormsTest, TheRunningIslandChangesTheMomentTheFormDoes)
{
    // The island on the screen: its own controller, open.
    IslandController controller(sources(), modules, prefs, pointer, NotchMetrics{190, 24, false}, IslandState::expanded);
    IslandRootView island(controller, &context);
    island.resize(700, 320);
    auto shot = [&] {
        island.finishAnimations();
        return test::IslandViewsFixture::shot(island);
    };
    AppearanceSettings form(models);
    // Measured once, before any change, so that all the pictures are compared at the same points.
    const QRectF outline = island.islandRect();
    // Inside the body's bottom-left corner at 24, cut away at 36 (the outline's first 10
    // are the ear that joins the top edge).
    const QPoint corner(int(outline.left()) + 13, int(outline.bottom()) - 14);

    const QImage before = shot();
    drag(test::control<RangeSlider>(&form, QStringLiteral("Esquinas")), 36);
    const QImage rounder = shot();
    EXPECT_NE(before.pixelColor(corner), rounder.pixelColor(corner));

    test::control<SegmentedControl>(&form, QStringLiteral("Estilo"))->choose(1);
    const QImage blue = shot();
    const QPoint middle(int(outline.center().x()), int(outline.top()) + 40);
    // Compared with the picture taken after the corner change, so that only the style differs
    // between the two.
    EXPECT_NE(rounder.pixelColor(middle), blue.pixelColor(middle)) << "the glass style changes the surface";
}

TEST_F(LookFormsTest, ThePreviewFollowsTheLookButNeverTracksOrTakesClicks)
{
    AppearanceSettings form(models);
    form.resize(600, 900);
    form.show();
    IslandPreview *preview = form.preview();
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->height(), 210);
    // The preview has a controller of its own, so nothing done to it reaches an island on the
    // screen.
    IslandController &controller = preview->controller();
    EXPECT_EQ(controller.state(), IslandState::expanded);
    EXPECT_EQ(controller.metrics(), (NotchMetrics{179, 32, true}));
    EXPECT_FALSE(controller.isTracking());
    EXPECT_EQ(controller.panel(), nullptr);
    EXPECT_EQ(preview->store().info().title, "Canción de ejemplo");
    EXPECT_EQ(preview->store().info().elapsed, 64);
    // The sample track is paused at a fixed position, which suits pictures that are compared with
    // each other.
    EXPECT_FALSE(preview->store().info().isPlaying);
    EXPECT_EQ(preview->store().palette().size(), 2);
    EXPECT_FALSE(preview->weather().fetching()) << "with a track the open island asks no forecast";
    EXPECT_EQ(preview->accessibleName(), QStringLiteral("Vista previa de la isla"));

    auto shot = [&] {
        preview->island()->finishAnimations();
        QImage image(preview->size(), QImage::Format_ARGB32_Premultiplied);
        // Renders the whole preview with its children, not the island alone, so the notch painted
        // over it is in the picture too.
        preview->render(&image);
        return image;
    };
    const QImage clear = shot();
    // The painted notch over the top centre is black whatever the look.
    EXPECT_EQ(clear.pixelColor(preview->width() / 2, 10), QColor(Qt::black));
    test::control<SegmentedControl>(&form, QStringLiteral("Estilo"))->choose(1);
    const QImage blue = shot();
    const QRectF outline = preview->island()->islandRect();
    // Lies below the painted notch, which is black in both pictures and would hide the change of
    // style.
    const QPoint inside(int(outline.center().x()), int(outline.top()) + 60);
    EXPECT_NE(clear.pixelColor(inside), blue.pixelColor(inside));

    // Click and move are aimed at a point inside the island's outline, where a live island could
    // react. State, page and tracking all have to stay as they were.
    QTest::mouseClick(preview, Qt::LeftButton, {}, inside);
    QTest::mouseMove(preview, inside);
    EXPECT_EQ(controller.state(), IslandState::expanded);
    EXPECT_EQ(controller.page(), IslandController::Page::music);
    EXPECT_FALSE(controller.isTracking());
}
