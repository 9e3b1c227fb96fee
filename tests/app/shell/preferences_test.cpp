/*
 * Checks the user's settings: their defaults, how stored values are validated, when changes are
 * written and signalled, and the springs and palettes worked out from them. The fixture keeps the
 * store, the motion setting and the login item outside Preferences, so a test can change them
 * behind its back or build a new instance over the same state. Reading replaces a bad value with
 * the default but leaves it stored, while assigning writes even an unchanged value and signals
 * just a real change. Launch at login differs, as its state comes from the autostart entry.
 */
#include "shell/preferences.h"

#include "shell/velta_style.h"
#include "platform/linux/files/json_file_defaults.h"
#include "platform/linux/files/xdg_autostart_login_item.h"
#include "support/fake_motion_settings.h"
#include "temp_home.h"
#include "qt_messages.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace velta;
using velta::test::TempHomeTest;
using P = Preferences;

namespace {

class PreferencesTest : public TempHomeTest {
protected:
    JsonFileDefaults defaults{JsonFileDefaults::standardFilePath()};
    test::FakeMotionSettings motion;
    // The entry lands in the autostart folder of the temporary home, which the login test later
    // replaces with a file to force a failure.
    XdgAutostartLoginItem loginItem{XdgAutostartLoginItem::standardEntryPath(), QStringLiteral("/usr/bin/velta")};

    // A new instance shows what a test has written straight into the store. The three objects
    // passed in belong to the fixture and outlive the instances made inside a test.
    std::unique_ptr<Preferences> make() { return std::make_unique<Preferences>(defaults, motion, loginItem); }
};

} // namespace

// Nothing is stored yet, so each getter shows its fallback. Other tests lean on these numbers:
// 0.42 and 0.4 go into the spring sums, and the "current" values in the notification test must
// equal these defaults.
TEST_F(PreferencesTest, AnEmptyDomainGivesTheDefaults)
{
    auto p = make();
    EXPECT_EQ(p->glassStyle(), P::GlassStyle::clear);
    EXPECT_EQ(p->glassClarity(), 1.0);
    EXPECT_EQ(p->tintStrength(), 0.6);
    EXPECT_EQ(p->accentSource(), P::AccentSource::artwork);
    EXPECT_EQ(p->customAccent(), QColor::fromRgb(255, 45, 85));
    EXPECT_EQ(p->islandSize(), P::IslandSize::standard);
    EXPECT_EQ(p->cornerRadius(), 24);
    EXPECT_TRUE(p->shadow());
    EXPECT_EQ(p->bounce(), 0.4);
    EXPECT_EQ(p->speed(), 0.42);
    EXPECT_TRUE(p->dropEffect());
    EXPECT_EQ(p->openMode(), P::OpenMode::hover);
    EXPECT_EQ(p->closeDelay(), 0.16);
    EXPECT_TRUE(p->haptics());
    EXPECT_FALSE(p->openOnMusic());
    EXPECT_TRUE(p->compactArtwork());
    EXPECT_TRUE(p->compactBars());
    EXPECT_TRUE(p->showLyrics());
    EXPECT_FALSE(p->hingeEnabled());
    EXPECT_FALSE(p->launchAtLogin());
    EXPECT_EQ(p->loginItemError(), std::nullopt);
}

TEST_F(PreferencesTest, TheLegacyBlueGlassPicksTheStyleOnlyWithoutAValidStyle)
{
    struct Case {
        std::optional<QString> style;
        // Empty means that the key is absent, which is a case of its own beside a stored false.
        std::optional<bool> legacy;
        P::GlassStyle expected;
    };
    // A valid style wins over the legacy flag, so dark with true stays dark. An unknown style such
    // as blue counts as missing, and then the flag decides: true gives velta, false or no flag
    // gives clear.
    for (const Case &c : {Case{std::nullopt, true, P::GlassStyle::velta}, Case{QStringLiteral("dark"), true, P::GlassStyle::dark},
                          Case{QStringLiteral("blue"), false, P::GlassStyle::clear},
                          Case{QStringLiteral("blue"), true, P::GlassStyle::velta},
                          Case{std::nullopt, std::nullopt, P::GlassStyle::clear}}) {
        SCOPED_TRACE(c.style.value_or(QStringLiteral("<none>")).toStdString());
        // The cases share one store, so an absent value has to be removed, or the one from an
        // earlier case would still be there.
        if (c.style)
            defaults.set(QStringLiteral("glassStyle"), *c.style);
        else
            defaults.remove(QStringLiteral("glassStyle"));
        if (c.legacy)
            defaults.set(QStringLiteral("islandBlueGlass"), *c.legacy);
        else
            defaults.remove(QStringLiteral("islandBlueGlass"));
        EXPECT_EQ(make()->glassStyle(), c.expected);
        // The legacy key is only ever read.
        EXPECT_EQ(defaults.boolValue(QStringLiteral("islandBlueGlass")), c.legacy);
    }
}

TEST_F(PreferencesTest, StoredValuesOfTheWrongKindGiveTheDefaults)
{
    // Text is not converted: "false" does not turn the shadow off, and "0.9" does not change the
    // speed.
    defaults.set(QStringLiteral("shadow"), QStringLiteral("false"));
    defaults.set(QStringLiteral("speed"), QStringLiteral("0.9"));
    // A bool is not taken as a number, or true could become a radius of 1. In the same way the 0
    // below is not taken as a bool, so lyrics stay on.
    defaults.set(QStringLiteral("cornerRadius"), true);
    defaults.set(QStringLiteral("islandShowLyrics"), 0);
    // The type is right here but the name is not known: Click fails on its capital letter, and
    // huge is no size.
    defaults.set(QStringLiteral("openMode"), QStringLiteral("Click"));
    defaults.set(QStringLiteral("islandSize"), QStringLiteral("huge"));
    defaults.set(QStringLiteral("accentSource"), 1);
    defaults.set(QStringLiteral("closeDelay"), 1); // an integer is a number too
    auto p = make();
    EXPECT_TRUE(p->shadow());
    EXPECT_EQ(p->speed(), 0.42);
    EXPECT_EQ(p->cornerRadius(), 24);
    EXPECT_TRUE(p->showLyrics());
    EXPECT_EQ(p->openMode(), P::OpenMode::hover);
    EXPECT_EQ(p->islandSize(), P::IslandSize::standard);
    EXPECT_EQ(p->accentSource(), P::AccentSource::artwork);
    EXPECT_EQ(p->closeDelay(), 1.0);
}

TEST_F(PreferencesTest, StoredNumbersOutsideTheirControlsRangeGiveTheDefaultAndStayInTheFile)
{
    struct Case {
        const char *key;
        // A pointer to the getter, so that one loop can run the same checks on each numeric
        // setting.
        double (P::*read)() const;
        double fallback;
        double inRange;
    };
    // 50 and -5 are ordinary finite numbers outside all the ranges tested. NaN is the awkward one:
    // every ordering comparison with it is false, so a check that rejects "below the minimum" or
    // "above the maximum" would let it through.
    const double hostile[] = {std::nan(""), INFINITY, -INFINITY, 1e300, -1e300, 50, -5};
    // Each inRange value differs from its fallback, so a getter that returned the default for
    // everything would fail.
    for (const Case &c : {Case{"glassClarity", &P::glassClarity, 1.0, 0.5}, Case{"tintStrength", &P::tintStrength, 0.6, 0},
                          Case{"cornerRadius", &P::cornerRadius, 24, 12}, Case{"bounce", &P::bounce, 0.4, 1},
                          Case{"speed", &P::speed, 0.42, 0.7}, Case{"closeDelay", &P::closeDelay, 0.16, 0.25}}) {
        const QString key = QString::fromLatin1(c.key);
        for (double bad : hostile) {
            defaults.set(key, bad);
            // The unary * binds tighter than .*, so this takes the Preferences out of the pointer,
            // picks the getter and calls it. The temporary instance lives until the end of the
            // full expression.
            EXPECT_EQ((*make().*c.read)(), c.fallback) << c.key << " " << bad;
            const std::optional<double> kept = defaults.number(key);
            ASSERT_TRUE(kept) << c.key;
            // NaN is not equal even to itself, so it needs isnan() where the other values can be
            // compared directly.
            EXPECT_TRUE(std::isnan(bad) ? std::isnan(*kept) : *kept == bad) << "reading does not rewrite " << c.key;
        }
        defaults.set(key, c.inRange);
        EXPECT_EQ((*make().*c.read)(), c.inRange) << c.key << " at an end of its range";
    }
    // The springs built from a hostile file stay finite and settle.
    defaults.set(QStringLiteral("speed"), 1e300);
    defaults.set(QStringLiteral("bounce"), std::nan(""));
    std::optional<Spring> opening = make()->spring(true);
    ASSERT_TRUE(opening);
    // Both bad values are replaced before the sums: the response is the default speed, and the
    // damping is 1 - 0.4 * 0.4 = 0.84 from the default bounce.
    EXPECT_EQ(opening->response, 0.42);
    EXPECT_EQ(opening->dampingFraction, 1.0 - 0.4 * 0.4);
}

TEST_F(PreferencesTest, EveryAssignmentWritesButOnlyAChangeNotifies)
{
    auto p = make();
    struct Case {
        const char *key;
        // Assigns what p already holds. That is still the default, as each case touches a setting
        // of its own.
        std::function<void()> assignCurrent;
        std::function<void()> assignOther;
        QVariant storedAfterOther;
        void (Preferences::*signal)();
    };
    // The key is the stored name, which can differ from the setter's: setShowLyrics() writes
    // islandShowLyrics. A colour is stored as upper-case hex without a hash, so 255, 136, 0
    // becomes FF8800. A new row needs the default in its first assignment and another value in its
    // second.
    const Case cases[] = {
        {"glassStyle", [&] { p->setGlassStyle(P::GlassStyle::clear); }, [&] { p->setGlassStyle(P::GlassStyle::dark); },
         QStringLiteral("dark"), &Preferences::glassStyleChanged},
        {"glassClarity", [&] { p->setGlassClarity(1.0); }, [&] { p->setGlassClarity(0.5); }, 0.5, &Preferences::glassClarityChanged},
        {"tintStrength", [&] { p->setTintStrength(0.6); }, [&] { p->setTintStrength(0.2); }, 0.2, &Preferences::tintStrengthChanged},
        {"accentSource", [&] { p->setAccentSource(P::AccentSource::artwork); }, [&] { p->setAccentSource(P::AccentSource::custom); },
         QStringLiteral("custom"), &Preferences::accentSourceChanged},
        {"customAccent", [&] { p->setCustomAccent(QColor::fromRgb(255, 45, 85)); },
         [&] { p->setCustomAccent(QColor::fromRgb(255, 136, 0)); }, QStringLiteral("FF8800"), &Preferences::customAccentChanged},
        {"islandSize", [&] { p->setIslandSize(P::IslandSize::standard); }, [&] { p->setIslandSize(P::IslandSize::large); },
         QStringLiteral("large"), &Preferences::islandSizeChanged},
        {"cornerRadius", [&] { p->setCornerRadius(24); }, [&] { p->setCornerRadius(30.5); }, 30.5, &Preferences::cornerRadiusChanged},
        {"shadow", [&] { p->setShadow(true); }, [&] { p->setShadow(false); }, false, &Preferences::shadowChanged},
        {"bounce", [&] { p->setBounce(0.4); }, [&] { p->setBounce(1.0); }, 1.0, &Preferences::bounceChanged},
        {"speed", [&] { p->setSpeed(0.42); }, [&] { p->setSpeed(0.3); }, 0.3, &Preferences::speedChanged},
        {"dropEffect", [&] { p->setDropEffect(true); }, [&] { p->setDropEffect(false); }, false, &Preferences::dropEffectChanged},
        {"openMode", [&] { p->setOpenMode(P::OpenMode::hover); }, [&] { p->setOpenMode(P::OpenMode::click); },
         QStringLiteral("click"), &Preferences::openModeChanged},
        {"closeDelay", [&] { p->setCloseDelay(0.16); }, [&] { p->setCloseDelay(0.5); }, 0.5, &Preferences::closeDelayChanged},
        {"haptics", [&] { p->setHaptics(true); }, [&] { p->setHaptics(false); }, false, &Preferences::hapticsChanged},
        {"openOnMusic", [&] { p->setOpenOnMusic(false); }, [&] { p->setOpenOnMusic(true); }, true, &Preferences::openOnMusicChanged},
        {"compactArtwork", [&] { p->setCompactArtwork(true); }, [&] { p->setCompactArtwork(false); }, false,
         &Preferences::compactArtworkChanged},
        {"compactBars", [&] { p->setCompactBars(true); }, [&] { p->setCompactBars(false); }, false, &Preferences::compactBarsChanged},
        {"islandShowLyrics", [&] { p->setShowLyrics(true); }, [&] { p->setShowLyrics(false); }, false, &Preferences::showLyricsChanged},
        {"hingeEnabled", [&] { p->setHingeEnabled(false); }, [&] { p->setHingeEnabled(true); }, true, &Preferences::hingeEnabledChanged},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        QString key = QString::fromUtf8(c.key);
        // Made anew for each case and before both assignments, so the count starts at 0 and covers
        // this setting's signal alone.
        QSignalSpy spy(p.get(), c.signal);
        // Changes the store behind p's back. p still holds its old value in memory, so assigning
        // that value is no change and sends no signal, yet it must overwrite this text.
        defaults.set(key, QStringLiteral("someone else's value"));
        c.assignCurrent();
        EXPECT_NE(defaults.object(key), QVariant(QStringLiteral("someone else's value"))) << "unchanged value not written";
        EXPECT_EQ(spy.count(), 0);
        c.assignOther();
        EXPECT_EQ(spy.count(), 1);
        // Reads through a new store object, so the value has to be in the file and not just in the
        // memory of defaults.
        JsonFileDefaults reread(JsonFileDefaults::standardFilePath());
        // Numbers are numbers: a whole double may come back as an integer of the same value.
        if (c.storedAfterOther.typeId() == QMetaType::Double)
            EXPECT_EQ(reread.number(key), c.storedAfterOther.toDouble());
        else
            EXPECT_EQ(reread.object(key), Defaults::normalized(c.storedAfterOther));
    }

    // A fresh instance reads back everything that was assigned.
    auto again = make();
    // A sample of each kind, enum, colour, number and bool, is enough here, since the loop has
    // already compared the stored form of each setting.
    EXPECT_EQ(again->glassStyle(), P::GlassStyle::dark);
    EXPECT_EQ(again->customAccent(), QColor::fromRgb(255, 136, 0));
    EXPECT_EQ(again->cornerRadius(), 30.5);
    EXPECT_FALSE(again->showLyrics());
    EXPECT_EQ(again->openMode(), P::OpenMode::click);
}

TEST_F(PreferencesTest, AStoredAccentTextIsParsedOrFallsBackToPink)
{
    struct Case {
        const char *text;
        QColor expected;
    };
    // A leading hash and lower case are accepted: ff, 88 and 00 are 255, 136 and 0. A seventh
    // digit or a letter beyond f spoils the whole text. It is not cut short or read in part, so
    // the result is the default 255, 45, 85.
    for (const Case &c : {Case{"#ff8800", QColor::fromRgb(255, 136, 0)}, Case{"#ff88000", QColor::fromRgb(255, 45, 85)},
                          Case{"ff88g0", QColor::fromRgb(255, 45, 85)}}) {
        defaults.set(QStringLiteral("customAccent"), QString::fromUtf8(c.text));
        EXPECT_EQ(make()->customAccent(), c.expected) << c.text;
    }
}

TEST_F(PreferencesTest, SpringNumbersFollowSpeedAndBounceAndVanishUnderReducedMotion)
{
    auto p = make();
    // For opening, the response is the speed itself and the damping is 1 - 0.4 * bounce, here 1 -
    // 0.4 * 0.4 = 0.84.
    EXPECT_EQ(p->spring(true), (Spring{0.42, 0.84}));
    std::optional<Spring> closing = p->spring(false);
    ASSERT_TRUE(closing);
    // Closing is quicker than opening, 0.42 * 0.82 = 0.3444, and its damping of 1.0 leaves no
    // overshoot although the bounce is 0.4. EXPECT_DOUBLE_EQ allows for rounding in the product.
    EXPECT_DOUBLE_EQ(closing->response, 0.3444);
    EXPECT_EQ(closing->dampingFraction, 1.0);

    // The same formula now gives 1 - 0.4 * 1 = 0.6, so a lower damping means a livelier spring.
    p->setBounce(1);
    EXPECT_DOUBLE_EQ(p->spring(true)->dampingFraction, 0.6);

    // p is not rebuilt, so spring() has to follow a change of the motion setting while the program
    // runs. The result is then empty, and a caller must check it before dereferencing.
    motion.set(true);
    EXPECT_EQ(p->spring(true), std::nullopt);
    EXPECT_EQ(p->spring(false), std::nullopt);
}

TEST_F(PreferencesTest, PaletteFollowsTheAccentSource)
{
    auto p = make();
    QList<QColor> artwork{Qt::green, Qt::yellow, Qt::cyan};
    EXPECT_EQ(p->palette(artwork), artwork);

    QColor faded;
    p->setAccentSource(P::AccentSource::custom);
    p->setCustomAccent(Qt::red);
    QList<QColor> custom = p->palette(artwork);
    // An ASSERT, because indexing a shorter list below would run past its end.
    ASSERT_EQ(custom.size(), 2);
    EXPECT_EQ(custom[0], QColor(Qt::red));
    // rgb() leaves out the real alpha, so this compares the colour alone. The opacity is checked
    // next, with a tolerance because QColor keeps alpha as an integer.
    EXPECT_EQ(custom[1].rgb(), QColor(Qt::red).rgb());
    EXPECT_NEAR(custom[1].alphaF(), 0.75, 0.002);

    p->setAccentSource(P::AccentSource::velta);
    // The artwork list is empty, so both colours must come from the style: the blue itself and a
    // second one at 0.75 alpha.
    QList<QColor> brand = p->palette({});
    ASSERT_EQ(brand.size(), 2);
    EXPECT_EQ(brand[0], VeltaStyle::blue());
    EXPECT_NEAR(brand[1].alphaF(), 0.75, 0.002);
}

TEST_F(PreferencesTest, LaunchAtLoginShowsTheRealStateAndTheFailureText)
{
    auto p = make();
    QSignalSpy shown(p.get(), &Preferences::launchAtLoginChanged);
    p->setLaunchAtLogin(true);
    EXPECT_TRUE(p->launchAtLogin());
    EXPECT_EQ(p->loginItemError(), std::nullopt);
    EXPECT_EQ(shown.count(), 1);
    EXPECT_TRUE(make()->launchAtLogin()) << "a new instance reads the entry back";
    p->setLaunchAtLogin(false);
    EXPECT_FALSE(p->launchAtLogin());

    // Root ignores permissions, so block the folder with a file instead.
    QFile blocker(home.configHome() + QStringLiteral("/autostart"));
    // Switching on earlier made this folder, and a file of the same name cannot be created while
    // it exists. With the file in its place, the login item can no longer make the folder for its
    // entry.
    ASSERT_TRUE(QDir(home.configHome() + QStringLiteral("/autostart")).removeRecursively());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Has to exist before the call below, which logs the warning.
    test::ExpectedQtWarning logged(QStringLiteral("cannot create"));
    p->setLaunchAtLogin(true);
    // The getter gives the state that was reached, not the one asked for; the reason is reported
    // separately through loginItemError().
    EXPECT_FALSE(p->launchAtLogin());
    EXPECT_EQ(p->loginItemError(),
              QStringLiteral("El sistema no permitió el cambio. Revisa la carpeta ~/.config/autostart."));

    // The same instance must recover: once the folder can be made again, a success turns the state
    // on and clears the old error text.
    ASSERT_TRUE(QFile::remove(blocker.fileName()));
    p->setLaunchAtLogin(true);
    EXPECT_TRUE(p->launchAtLogin());
    EXPECT_EQ(p->loginItemError(), std::nullopt);
}

TEST(PreferencesEnums, RawValuesAndScale)
{
    EXPECT_EQ(P::rawValue(P::GlassStyle::velta), QStringLiteral("velta"));
    EXPECT_EQ(P::glassStyleFromRaw(QStringLiteral("dark")), P::GlassStyle::dark);
    // Raw names are case-sensitive: Custom is refused although custom is a valid source.
    EXPECT_EQ(P::accentSourceFromRaw(QStringLiteral("Custom")), std::nullopt);
    EXPECT_EQ(P::islandSizeFromRaw(QStringLiteral("small")), P::IslandSize::small);
    EXPECT_EQ(P::rawValue(P::OpenMode::click), QStringLiteral("click"));
    // Factors relative to the standard size: a length of 100 becomes 80, 100 or 130.
    EXPECT_EQ(P::scale(P::IslandSize::small), 0.8);
    EXPECT_EQ(P::scale(P::IslandSize::standard), 1.0);
    EXPECT_EQ(P::scale(P::IslandSize::large), 1.3);
}
