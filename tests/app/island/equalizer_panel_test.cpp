/*
 * Drives the equalizer panel by mouse, by direct calls and through the accessibility interface,
 * and checks what arrives in the now-playing store. The panel needs a source player: until
 * followSpotify() has given the store one, its tracks are empty and it shows a hint. Pointer
 * positions are computed from panel.layout(), so the tests do not depend on fixed coordinates for
 * the controls. The store takes a new setting at once, while the values the panel shows may glide
 * after it; the glide test moves the shared frame clock by hand.
 */
#include "island/equalizer_panel.h"

#include "animation/frame_clock.h"
#include "support/now_playing_fixture.h"

#include <QAccessible>
#include <QTest>

#include <gtest/gtest.h>

using namespace velta;

namespace {

class EqualizerPanelTest : public test::NowPlayingFixture {
protected:
    // `panel` is declared last in the class but is already built when this body runs, so it can be
    // resized here.
    EqualizerPanelTest() { panel.resize(300, 130); }

    // A paused Spotify track: the panel has a source, the tap stays idle.
    void followSpotify()
    {
        NowPlayingInfo info = NowPlayingInfo::empty;
        info.title = "Canción";
        store.update(info, ScriptablePlayer::spotify);
        // A failed ASSERT in a helper leaves the helper, not the test that called it.
        ASSERT_TRUE(store.source());
    }

    // A point on a band's centre line, `fromTop` below the top of its track. Negative values and
    // values beyond the track's height are allowed and give points outside it, which the drag test
    // uses. Call it after followSpotify(), since without a source the tracks are empty.
    QPoint inTrack(int band, double fromTop) const
    {
        const QRectF t = panel.layout().tracks[std::size_t(band)];
        return QPointF(t.center().x(), t.top() + fromTop).toPoint();
    }

    EqualizerPanel panel{store};
};

} // namespace

TEST(EqualizerPanelText, LabelsGainsAndTheirSpokenValues)
{
    EXPECT_EQ(EqualizerPanel::label(32), QStringLiteral("32"));
    EXPECT_EQ(EqualizerPanel::label(500), QStringLiteral("500"));
    EXPECT_EQ(EqualizerPanel::label(1000), QStringLiteral("1k"));
    EXPECT_EQ(EqualizerPanel::label(16000), QStringLiteral("16k"));

    // The top is +12 and the bottom -12, so the gain is 12 - 24 × y / height: 24 of 64 gives 12 -
    // 9 = 3. Points outside the track are clamped to the ends. 18.5 of 48 gives 2.75 and 29.5
    // gives -2.75; they become 3 and -3, so rounding treats both signs alike.
    struct Case {
        double y;
        double height;
        float gain;
    };
    // 64 high: the middle is 0, each point 0.375 dB; 48 high: each point 0.5 dB, so
    // 18.5 maps to 2.75 exactly.
    for (const Case &c : {Case{24, 64, 3}, Case{-10, 64, 12}, Case{0, 64, 12}, Case{64, 64, -12}, Case{90, 64, -12},
                          Case{18.5, 48, 3}, Case{29.5, 48, -3}, Case{22, 48, 1}}) {
        EXPECT_EQ(EqualizerPanel::gainAt(c.y, c.height), c.gain) << c.y;
    }

    EXPECT_EQ(EqualizerPanel::gainText(3), QStringLiteral("+3.0 decibelios"));
    EXPECT_EQ(EqualizerPanel::gainText(-2.5f), QStringLiteral("-2.5 decibelios"));
    // The sign is part of the text, and zero takes a plus. Both -0.0 and -0.04, which is zero at
    // one decimal, must not be spoken as "-0.0".
    EXPECT_EQ(EqualizerPanel::gainText(-0.0f), QStringLiteral("+0.0 decibelios"));
    EXPECT_EQ(EqualizerPanel::gainText(-0.04f), QStringLiteral("+0.0 decibelios"));
}

TEST_F(EqualizerPanelTest, WithoutAPlayerOnlyTheHintShows)
{
    EXPECT_TRUE(panel.layout().tracks[0].isEmpty());
    const QImage image = shot(panel);
    // Text in the middle, nothing at the top where the header would be.
    bool middle = false;
    // Looks for one bright pixel in a band around half of the 130 high panel; `middle` ends both
    // loops once it is found.
    for (int x = 0; x < image.width() && !middle; ++x)
        for (int y = 55; y < 75 && !middle; ++y)
            middle = qGray(image.pixel(x, y)) > 60;
    EXPECT_TRUE(middle);
    for (int x = 0; x < image.width(); ++x)
        ASSERT_LT(qGray(image.pixel(x, 5)), 20) << x;
    // Clicks do nothing.
    QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(150, 100));
    EXPECT_EQ(store.equalizer(), EQSettings::disabledFlat());
}

TEST_F(EqualizerPanelTest, DraggingABandTurnsTheEqualizerOnAndKeepsTheOthers)
{
    followSpotify();
    // Ten different values, so a change to any other band, or a swap between two, would show in
    // the comparison.
    std::vector<float> gains{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    store.setEqualizer(EQSettings{false, gains});
    EXPECT_EQ(panel.switchLabel(), QStringLiteral("Ecualizador para Spotify"));

    // 3/8 of the height from the top is +3.
    QTest::mousePress(&panel, Qt::LeftButton, {}, inTrack(5, 24));
    // The press alone sets the band and turns the equalizer on; no movement is needed.
    EXPECT_TRUE(store.equalizer().enabled);
    gains[5] = 3;
    EXPECT_EQ(store.equalizer().gains, gains);
    // Dragging past the bottom gives -12, back above the top +12.
    QTest::mouseMove(&panel, inTrack(5, 80));
    // The track is 64 high, so 80 lies below it. The drag keeps hold of the band it started on
    // even when the pointer has left the track.
    EXPECT_EQ(store.equalizer().gains[5], -12.0f);
    QTest::mouseMove(&panel, inTrack(5, -20));
    EXPECT_EQ(store.equalizer().gains[5], 12.0f);
    QTest::mouseRelease(&panel, Qt::LeftButton, {}, inTrack(5, -20));

    // A double tap returns a band to 0 and switches the equalizer on.
    store.setEqualizer(EQSettings{false, store.equalizer().gains});
    // At 10 from the top a plain press would give 12 - 24 × 10 / 64 = 8.25, so a 0 can only come
    // from the double click.
    QTest::mouseDClick(&panel, Qt::LeftButton, {}, inTrack(2, 10));
    EXPECT_EQ(store.equalizer().gains[2], 0.0f);
    EXPECT_TRUE(store.equalizer().enabled);
}

TEST_F(EqualizerPanelTest, PresetsShowSelectedOnlyWhileOnAndMatching)
{
    followSpotify();
    store.setEqualizer(EQSettings{false, gains(EQPreset::bass)});
    // The gains match the preset, but the equalizer is off, so nothing is selected.
    EXPECT_EQ(panel.selectedPreset(), std::nullopt);

    const auto layout = panel.layout();
    QTest::mouseClick(&panel, Qt::LeftButton, {}, layout.presets[1].center().toPoint());
    EXPECT_EQ(store.equalizer(), (EQSettings{true, gains(EQPreset::bass)}));
    EXPECT_EQ(panel.selectedPreset(), EQPreset::bass);
    // Drawn selected: a white capsule.
    const QImage on = shot(panel);
    // Near the capsule's left end, clear of the text at its centre.
    EXPECT_EQ(on.pixelColor(layout.presets[1].topLeft().toPoint() + QPoint(3, 10)), QColor(Qt::white));

    // Moving a band drops the highlight; the switch keeps the gains.
    QTest::mouseClick(&panel, Qt::LeftButton, {}, inTrack(9, 10));
    // One changed band is enough: the selection follows from the current gains, not from the last
    // preset pressed.
    EXPECT_EQ(panel.selectedPreset(), std::nullopt);
    const auto edited = store.equalizer().gains;
    QTest::mouseClick(&panel, Qt::LeftButton, {}, layout.power.center().toPoint());
    EXPECT_EQ(store.equalizer(), (EQSettings{false, edited}));
    QTest::mouseClick(&panel, Qt::LeftButton, {}, layout.power.center().toPoint());
    EXPECT_TRUE(store.equalizer().enabled);
}

TEST_F(EqualizerPanelTest, FillsTakeTheAccentOnlyWhileOn)
{
    followSpotify();
    std::vector<float> gains(10, 0.0f);
    gains[0] = 12;
    store.setEqualizer(EQSettings{false, gains});
    // Band 0 at +12 has its knob at the top, so the fill spans from there to the middle. 0.3 of
    // the height lies inside that span.
    const QRectF track = panel.layout().tracks[0];
    // Between the middle and the knob, on the track's centre line.
    const QPoint inFill = QPointF(track.center().x(), track.top() + track.height() * 0.3).toPoint();
    // The same pixel is read with the same gains in both states, so the switch alone accounts for
    // the difference.
    const QColor off = shot(panel).pixelColor(inFill);
    EXPECT_EQ(off.red(), off.blue()); // grey: white at 45 %
    store.setEqualizer(EQSettings{true, gains});
    const QColor on = shot(panel).pixelColor(inFill);
    EXPECT_NE(on, off);
}

TEST_F(EqualizerPanelTest, PresetsAndTheSwitchGlideUnlessMotionIsReduced)
{
    followSpotify();
    auto &clock = FrameClock::shared();
    const auto start = ContinuousClock::now();
    panel.pressPreset(EQPreset::bass);
    // The store has the preset at once; the knobs and the switch are on their way.
    EXPECT_EQ(store.equalizer(), (EQSettings{true, gains(EQPreset::bass)}));
    // Ticking by hand with a chosen time avoids waiting. After 60 ms band 0 must be strictly on
    // its way from 0 to 6, neither still at the start nor already there.
    clock.tick(start + std::chrono::milliseconds(60));
    EXPECT_GT(panel.shownGain(0), 0.5);
    EXPECT_LT(panel.shownGain(0), 5.5);
    EXPECT_EQ(panel.switchPosition(), 1); // turned on by the preset, not by the switch
    clock.tick(start + std::chrono::seconds(3));
    // Compared exactly: a finished glide must land on the target itself, not merely close to it.
    EXPECT_EQ(panel.shownGain(0), 6);
    EXPECT_EQ(panel.shownGain(1), 5);

    panel.pressSwitch();
    EXPECT_FALSE(store.equalizer().enabled);
    clock.tick(ContinuousClock::now() + std::chrono::milliseconds(60));
    EXPECT_GT(panel.switchPosition(), 0.05);
    EXPECT_LT(panel.switchPosition(), 0.95);
    clock.tick(ContinuousClock::now() + std::chrono::seconds(3));
    EXPECT_EQ(panel.switchPosition(), 0);

    // A band follows the pointer without a spring.
    QTest::mousePress(&panel, Qt::LeftButton, {}, inTrack(3, 24));
    // Read without a tick after the press, so the value must have been set directly.
    EXPECT_EQ(panel.shownGain(3), 3);
    QTest::mouseRelease(&panel, Qt::LeftButton, {}, inTrack(3, 24));

    // From here on no tick is given: the shown values have to jump to their targets, and the panel
    // must not stay registered with the frame clock.
    panel.setReduceMotion(true);
    panel.pressPreset(EQPreset::voice);
    EXPECT_EQ(panel.shownGain(3), gains(EQPreset::voice)[3]);
    panel.pressSwitch();
    // The preset had switched the equalizer on, so this press turns it off.
    EXPECT_EQ(panel.switchPosition(), 0);
    EXPECT_FALSE(clock.isRunning(&panel));
}

TEST_F(EqualizerPanelTest, ScreenReadersReachEveryControl)
{
    QAccessibleInterface *page = QAccessible::queryAccessibleInterface(&panel);
    ASSERT_TRUE(page);
    // Only the hint without a player.
    EXPECT_EQ(page->childCount(), 0);
    EXPECT_EQ(page->text(QAccessible::Name), EqualizerPanel::hint);

    followSpotify();
    // One switch, four presets and ten bands. Child 0 is the switch, 1 to 4 are the presets and
    // band n is child 5 + n. `page` was fetched before there was a player, so the count has to
    // follow the panel's present state.
    ASSERT_EQ(page->childCount(), 15);
    QAccessibleInterface *power = page->child(0);
    EXPECT_EQ(power->text(QAccessible::Name), QStringLiteral("Ecualizador para Spotify"));
    EXPECT_EQ(power->text(QAccessible::Value), QStringLiteral("Desactivado"));
    power->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(store.equalizer().enabled);
    EXPECT_EQ(power->text(QAccessible::Value), QStringLiteral("Activado"));
    EXPECT_TRUE(power->state().checked);

    QAccessibleInterface *bass = page->child(2);
    EXPECT_EQ(bass->text(QAccessible::Name), QStringLiteral("Graves"));
    bass->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(store.equalizer().gains, gains(EQPreset::bass));
    EXPECT_TRUE(bass->state().selected);
    EXPECT_FALSE(page->child(1)->state().selected);

    // Increment and decrement stop at the ends.
    QAccessibleInterface *k1 = page->child(5 + 5);
    EXPECT_EQ(k1->role(), QAccessible::Slider);
    EXPECT_EQ(k1->text(QAccessible::Name), QStringLiteral("1k hercios"));
    // 11.5 is close enough to the end that one increase arrives at +12.0; below, a decrease from
    // -12 has to leave the value where it is.
    panel.setBandGain(5, 11.5f);
    k1->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(k1->text(QAccessible::Value), QStringLiteral("+12.0 decibelios"));
    panel.setBandGain(5, -12);
    k1->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_EQ(k1->valueInterface()->currentValue().toDouble(), -12.0);
    EXPECT_EQ(k1->text(QAccessible::Value), QStringLiteral("-12.0 decibelios"));
    EXPECT_FALSE(bass->state().selected);
    // Its place is the band's track, so pointing there finds it.
    EXPECT_EQ(page->childAt(k1->rect().center().x(), k1->rect().center().y()), k1);
}
