#include "island/equalizer_panel.h"

#include "support/now_playing_fixture.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace velta;

namespace {

class EqualizerPanelTest : public test::NowPlayingFixture {
protected:
    EqualizerPanelTest() { panel.resize(300, 130); }

    // A paused Spotify track: the panel has a source, the tap stays idle.
    void followSpotify()
    {
        NowPlayingInfo info = NowPlayingInfo::empty;
        info.title = "Canción";
        store.update(info, ScriptablePlayer::spotify);
        ASSERT_TRUE(store.source());
    }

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
    EXPECT_EQ(EqualizerPanel::gainText(-0.0f), QStringLiteral("+0.0 decibelios"));
    EXPECT_EQ(EqualizerPanel::gainText(-0.04f), QStringLiteral("+0.0 decibelios"));
}

TEST_F(EqualizerPanelTest, WithoutAPlayerOnlyTheHintShows)
{
    EXPECT_TRUE(panel.layout().tracks[0].isEmpty());
    const QImage image = shot(panel);
    // Text in the middle, nothing at the top where the header would be.
    bool middle = false;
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
    std::vector<float> gains{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    store.setEqualizer(EQSettings{false, gains});
    EXPECT_EQ(panel.switchLabel(), QStringLiteral("Ecualizador para Spotify"));

    // 3/8 of the height from the top is +3.
    QTest::mousePress(&panel, Qt::LeftButton, {}, inTrack(5, 24));
    EXPECT_TRUE(store.equalizer().enabled);
    gains[5] = 3;
    EXPECT_EQ(store.equalizer().gains, gains);
    // Dragging past the bottom gives -12, back above the top +12.
    QTest::mouseMove(&panel, inTrack(5, 80));
    EXPECT_EQ(store.equalizer().gains[5], -12.0f);
    QTest::mouseMove(&panel, inTrack(5, -20));
    EXPECT_EQ(store.equalizer().gains[5], 12.0f);
    QTest::mouseRelease(&panel, Qt::LeftButton, {}, inTrack(5, -20));

    // A double tap returns a band to 0 and switches the equalizer on.
    store.setEqualizer(EQSettings{false, store.equalizer().gains});
    QTest::mouseDClick(&panel, Qt::LeftButton, {}, inTrack(2, 10));
    EXPECT_EQ(store.equalizer().gains[2], 0.0f);
    EXPECT_TRUE(store.equalizer().enabled);
}

TEST_F(EqualizerPanelTest, PresetsShowSelectedOnlyWhileOnAndMatching)
{
    followSpotify();
    store.setEqualizer(EQSettings{false, gains(EQPreset::bass)});
    EXPECT_EQ(panel.selectedPreset(), std::nullopt);

    const auto layout = panel.layout();
    QTest::mouseClick(&panel, Qt::LeftButton, {}, layout.presets[1].center().toPoint());
    EXPECT_EQ(store.equalizer(), (EQSettings{true, gains(EQPreset::bass)}));
    EXPECT_EQ(panel.selectedPreset(), EQPreset::bass);
    // Drawn selected: a white capsule.
    const QImage on = shot(panel);
    EXPECT_EQ(on.pixelColor(layout.presets[1].topLeft().toPoint() + QPoint(3, 10)), QColor(Qt::white));

    // Moving a band drops the highlight; the switch keeps the gains.
    QTest::mouseClick(&panel, Qt::LeftButton, {}, inTrack(9, 10));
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
    const QRectF track = panel.layout().tracks[0];
    // Between the middle and the knob, on the track's centre line.
    const QPoint inFill = QPointF(track.center().x(), track.top() + track.height() * 0.3).toPoint();
    const QColor off = shot(panel).pixelColor(inFill);
    EXPECT_EQ(off.red(), off.blue()); // grey: white at 45 %
    store.setEqualizer(EQSettings{true, gains});
    const QColor on = shot(panel).pixelColor(inFill);
    EXPECT_NE(on, off);
}
