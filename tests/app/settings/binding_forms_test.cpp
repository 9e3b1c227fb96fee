/*
 * Drives the settings forms that are bound to services and stored settings. Each form test finds
 * controls by their visible Spanish label, operates them, and then checks the service, the stored
 * key or the text on the form. Changes made outside a form are checked as well, because a form has
 * to follow its model. Most tests use the fixture's settings models, while the shortcut test
 * builds a service set of its own around a fake key backend. For the lock, two scripted owner
 * checks take the place of a real one: the first answers at once, the second holds its answer back
 * until the test gives it.
 */
#include "settings/forms/modules_settings.h"

#include "hinge/hinge_controller.h"
#include "lock/owner_authenticator.h"
#include "lock/velta_lock.h"
#include "portal/portal_receiver.h"
#include "settings/forms/hinge_settings.h"
#include "settings/forms/lock_settings.h"
#include "settings/forms/wallpaper_settings.h"
#include "settings/forms/general_settings.h"
#include "settings/forms/portal_settings.h"
#include "settings/forms/rest_screen_settings.h"
#include "shell/global_shortcut_manager.h"
#include "shell/modules.h"
#include "settings/shortcut_recorder_view.h"
#include "support/fake_hot_key_backend.h"
#include "support/settings_window_fixture.h"
#include "qt_messages.h"
#include "wait.h"

#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace velta;

namespace {

class BindingFormsTest : public test::SettingsWindowFixture {};

} // namespace

TEST_F(BindingFormsTest, ModuleSwitchesStartOnWriteTheirKeyAndMirrorThePortalForm)
{
    // Collects the module changes in order. The callback is set before the form exists, so a write
    // made while the form is being built would land here too.
    QList<std::pair<VeltaModule, bool>> calls;
    modules.onChange = [&](VeltaModule m, bool on) { calls.append({m, on}); };
    ModulesSettings form(models);
    for (VeltaModule m : allVeltaModules) {
        auto *toggle = test::control<ToggleSwitch>(&form, ModulesSettings::title(m));
        ASSERT_NE(toggle, nullptr) << rawValue(m).toStdString();
        EXPECT_TRUE(toggle->isChecked());
    }
    EXPECT_TRUE(test::showsText(&form, QStringLiteral("Los últimos 50 elementos copiados, cifrados en este ordenador.")));

    auto *clipboard = test::control<ToggleSwitch>(&form, QStringLiteral("Portapapeles con memoria"));
    clipboard->click();
    clipboard->click();
    // The whole list is compared: two clicks give two entries, and neither building the form nor
    // looking up its switches may add one.
    EXPECT_EQ(calls, (QList<std::pair<VeltaModule, bool>>{{VeltaModule::clipboard, false}, {VeltaModule::clipboard, true}}));
    EXPECT_EQ(defaults.boolValue(QStringLiteral("module.clipboard")), true);

    // The Portal switch here and the receive switch of the Portal form are one value.
    PortalSettings portal(models);
    auto *receive = test::control<ToggleSwitch>(&portal, QStringLiteral("Recibir desde Velta Portal"));
    // Off goes from the modules form to the Portal form, and the next click brings on back the
    // other way, so both directions of the link are covered.
    test::control<ToggleSwitch>(&form, QStringLiteral("Portal"))->click();
    EXPECT_FALSE(receive->isChecked());
    receive->click();
    EXPECT_TRUE(test::control<ToggleSwitch>(&form, QStringLiteral("Portal"))->isChecked());
    EXPECT_EQ(defaults.boolValue(QStringLiteral("module.portal")), true);
}

TEST_F(BindingFormsTest, TheRestScreenPickerFollowsItsSwitchAndItsStoredMinutes)
{
    RestScreenSettings form(models);
    auto *enabled = test::control<ToggleSwitch>(&form, QStringLiteral("Pantalla de reposo con música"));
    auto *minutes = test::control<QComboBox>(&form, QStringLiteral("Aparece tras"));
    ASSERT_TRUE(enabled && minutes);
    EXPECT_TRUE(enabled->isChecked());
    EXPECT_EQ(minutes->currentText(), QStringLiteral("2 min sin usar el ordenador"));

    // Switching the screen off disables the picker but must not touch its choice, which is why the
    // index is compared again once the switch is back on.
    enabled->click();
    EXPECT_EQ(defaults.boolValue(RestScreenSettings::enabledKey), false);
    EXPECT_FALSE(minutes->isEnabled());
    enabled->click();
    EXPECT_TRUE(minutes->isEnabled());
    EXPECT_EQ(minutes->currentIndex(), 1) << "the value survives the switch";

    // Written before the second form is built, so that form meets a stored value it has no entry
    // for. QComboBox reports -1 when nothing is selected, and no nearby option may be picked
    // instead.
    defaults.set(RestScreenSettings::minutesKey, 3);
    RestScreenSettings other(models);
    auto *otherMinutes = test::control<QComboBox>(&other, QStringLiteral("Aparece tras"));
    EXPECT_EQ(otherMinutes->currentIndex(), -1) << "3 is no option";
    otherMinutes->setCurrentIndex(3);
    // QComboBox emits activated only for a choice made by the user, not for setCurrentIndex, so
    // the tests emit it themselves after moving the index.
    Q_EMIT otherMinutes->activated(3);
    // The key holds the minutes and not the position in the list: index 3 is stored as 10.
    EXPECT_EQ(defaults.integer(RestScreenSettings::minutesKey), 10);
}

TEST(PortalSettingsText, TheCodeKeepsItsDigitsAndTheCountdownStopsAtZero)
{
    // The code has to be handled as text. As a number, 004219 would lose its two leading zeros.
    EXPECT_EQ(PortalSettings::groupedCode(QStringLiteral("004219")), QStringLiteral("004 219"));
    const ContinuousClock::time_point now = ContinuousClock::now();
    EXPECT_EQ(PortalSettings::countdown(now, now + std::chrono::seconds(120)), QStringLiteral("2:00"));
    // 61.5 seconds are shown as 62, which is 1:02; cutting the half second off would give 1:01.
    EXPECT_EQ(PortalSettings::countdown(now, now + std::chrono::milliseconds(61500)), QStringLiteral("1:02"));
    // A deadline five seconds in the past stays at zero instead of turning negative.
    EXPECT_EQ(PortalSettings::countdown(now, now - std::chrono::seconds(5)), QStringLiteral("0:00"));
}

TEST_F(BindingFormsTest, PairingShowsTheCodeAndQrOfTheRunningReceiverAndCancelsBack)
{
    PortalReceiver &portal = *services->portal;
    PortalSettings form(models);
    form.resize(600, 800);
    // The form must really be shown, because isVisible() is false for a child of a hidden window
    // and the checks below rely on it.
    form.show();
    auto *pair = test::control<QPushButton>(&form, QStringLiteral("Emparejar un iPhone…"));
    ASSERT_NE(pair, nullptr);
    EXPECT_FALSE(pair->isEnabled()) << "nothing runs yet";

    portal.start();
    // The receiver reports that it runs only some time after start(), and the button follows that
    // report, so the test waits here first.
    ASSERT_TRUE(test::waitUntil([&] { return portal.running(); }, 20000));
    EXPECT_TRUE(pair->isEnabled());
    // The button needs both a running receiver and a module that is switched on. The module is
    // switched back on before the click below, since a disabled button ignores click().
    modules.set(VeltaModule::portal, false);
    EXPECT_FALSE(pair->isEnabled()) << "the module is off, whatever the receiver reports";
    modules.set(VeltaModule::portal, true);

    pair->click();
    ASSERT_TRUE(test::waitUntil([&] { return portal.pairingCode().has_value(); }, 10000));
    // Taken only after the wait has shown that a code exists; reading an empty optional would be
    // undefined.
    const QString code = *portal.pairingCode();
    EXPECT_TRUE(test::showsText(&form, PortalSettings::groupedCode(code)));
    // Two texts are accepted because a second may pass between the making of the code and this
    // check.
    EXPECT_TRUE(test::showsText(&form, QStringLiteral("2:00")) || test::showsText(&form, QStringLiteral("1:59")));
    auto *qr = test::control<QLabel>(&form, QStringLiteral("Código QR para emparejar"));
    ASSERT_NE(qr, nullptr);
    EXPECT_TRUE(qr->isVisible());
    // The size is compared in device independent units, so the result is the same on a scaled
    // screen, where the pixmap holds more pixels.
    EXPECT_EQ(qr->pixmap().deviceIndependentSize(), QSizeF(166, 166));
    EXPECT_FALSE(pair->isVisible());

    test::control<QPushButton>(&form, QStringLiteral("Cancelar"))->click();
    // The code disappears some time after the click. Only then is the pairing button expected back
    // in the place of the code and its QR picture.
    ASSERT_TRUE(test::waitUntil([&] { return !portal.pairingCode(); }, 10000));
    EXPECT_TRUE(pair->isVisible());
    portal.stop();
}

TEST_F(BindingFormsTest, TheShortcutFieldRecordsOnlyRealShortcutsAndKeepsTheOldOneWhenRefused)
{
    auto backend = std::make_unique<test::FakeHotKeyBackend>();
    // Kept because the backend moves into the services on the next line; through this pointer the
    // test reads the attempts and sets the refusals.
    test::FakeHotKeyBackend *keys = backend.get();
    std::unique_ptr<Services> keyed = makeServices(std::move(backend));
    // Only the services differ from the fixture's models; preferences, modules and stored settings
    // are the shared ones.
    SettingsModels withKeys{prefs, modules, *keyed, defaults, animated, wallpapers};
    GlobalShortcutManager &shortcut = *keyed->shortcut;
    shortcut.setAction([] {});
    // Removes the combination the services came up with, so the form opens without a shortcut. The
    // attempts made until now are then dropped, which lets the later check on an empty list speak
    // for the form alone.
    shortcut.disable();
    keys->attempts.clear();

    GeneralSettings form(withKeys);
    form.resize(600, 800);
    form.show();
    // Keyboard focus goes to the active window only, and the recorder has to gain focus before it
    // is sent keys.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    EXPECT_TRUE(test::showsText(&form, QStringLiteral("Sin atajo")));
    auto *remove = test::control<QPushButton>(&form, QStringLiteral("Quitar"));
    EXPECT_FALSE(remove->isVisible());

    auto *change = test::control<QPushButton>(&form, QStringLiteral("Cambiar…"));
    change->click();
    ASSERT_TRUE(test::waitUntil([&] { return form.recorder()->hasFocus(); }, 2000));
    EXPECT_TRUE(test::showsText(&form, QStringLiteral("Pulsa una combinación…")));
    EXPECT_EQ(change->text(), QStringLiteral("Cancelar"));
    // K alone and Shift with K are what a person types in ordinary text. Taking either as a global
    // shortcut would get in the way of writing, so recording has to go on.
    QTest::keyClick(form.recorder(), Qt::Key_K);
    QTest::keyClick(form.recorder(), Qt::Key_K, Qt::ShiftModifier);
    EXPECT_TRUE(form.recording()) << "a bare key and shift alone do not end recording";
    // The same button now cancels, as its changed text says, and the old state without a shortcut
    // must come back.
    change->click();
    EXPECT_FALSE(form.recording());
    EXPECT_TRUE(test::showsText(&form, QStringLiteral("Sin atajo")));
    EXPECT_TRUE(keys->attempts.isEmpty()) << "cancelling registers nothing";

    // A click on the field itself starts recording.
    QTest::mouseClick(form.recorder(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return form.recording(); }, 2000));
    QTest::keyClick(form.recorder(), Qt::Key_K, Qt::AltModifier);
    EXPECT_FALSE(form.recording());
    // The pair the recorder has to make from Alt and K. The refused combination further down has
    // the same first number, 40, and differs only in the second.
    const ShortcutCombo altK{40, 0x800};
    EXPECT_EQ(shortcut.combo(), altK);
    EXPECT_TRUE(test::showsText(&form, altK.label()));
    EXPECT_TRUE(remove->isVisible());

    // The backend is told in advance to turn down this combination, so that the Control and K
    // pressed below is recorded by the field but fails to register.
    keys->refused.append(ShortcutCombo{40, 0x1000});
    // Has to exist before the key press, because the refusal logs the warning during that press.
    test::ExpectedQtWarning refusedWarning(QStringLiteral("shortcut refused:"));
    change->click();
    ASSERT_TRUE(test::waitUntil([&] { return form.recorder()->hasFocus(); }, 2000));
    QTest::keyClick(form.recorder(), Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(shortcut.combo(), altK);
    EXPECT_TRUE(test::showsText(&form, altK.label())) << "the field keeps the old combination";
    // The refusal is explained on the form while the old combination stays both in the manager and
    // in the field.
    EXPECT_TRUE(test::showsText(&form, GlobalShortcutManager::refusedText));

    remove->click();
    // Removing leaves no combination at all, not the default one, and the button hides since
    // nothing is left to remove.
    EXPECT_EQ(shortcut.combo(), std::nullopt);
    EXPECT_TRUE(test::showsText(&form, QStringLiteral("Sin atajo")));
    EXPECT_FALSE(remove->isVisible());
}

namespace {

// Answers the owner check as told, and counts the questions.
class ScriptedOwner final : public OwnerAuthenticator {
public:
    // Holds references, not copies, so the test can change the next answer and read the questions
    // after the object has moved into the lock. Both must outlive the last check that is asked.
    explicit ScriptedOwner(OwnerAuthResult &answer, QStringList &reasons)
        : m_answer(answer)
        , m_reasons(reasons)
    {
    }
    void authenticate(const QString &reason, std::function<void(OwnerAuthResult)> done) override
    {
        m_reasons.append(reason);
        // Answers before authenticate returns, so a test can look at the outcome right after the
        // click without waiting.
        done(m_answer);
    }

private:
    OwnerAuthResult &m_answer;
    QStringList &m_reasons;
};

} // namespace

TEST_F(BindingFormsTest, TheLockFormAsksTheOwnerBeforeWeakeningALockedLock)
{
    VeltaLock &lock = *services->lock;
    // Begins as failed, so the first attempt to switch the lock off is turned down.
    OwnerAuthResult answer = OwnerAuthResult::failed;
    QStringList reasons;
    lock.setOwnerAuthenticator(std::make_unique<ScriptedOwner>(answer, reasons));
    lock.setIsLocked(false);
    LockSettings form(models);
    auto *enabled = test::control<ToggleSwitch>(&form, QStringLiteral("Proteger Portapapeles, Tablero y Notas"));
    auto *minutes = test::control<QComboBox>(&form, QStringLiteral("Bloquear tras"));
    auto *lockNow = test::control<QPushButton>(&form, QStringLiteral("Bloquear ahora"));
    ASSERT_TRUE(enabled && minutes && lockNow);
    // With the protection off there is nothing to lock, so neither the delay nor the button can be
    // used.
    EXPECT_FALSE(minutes->isEnabled());
    EXPECT_FALSE(lockNow->isEnabled());

    enabled->click();
    EXPECT_TRUE(lock.enabled());
    EXPECT_TRUE(lock.isLocked()) << "switching on locks at once";
    // Still disabled, but now because the lock is already locked.
    EXPECT_FALSE(lockNow->isEnabled());
    EXPECT_TRUE(reasons.isEmpty()) << "making the lock stronger asks nothing";

    minutes->setCurrentIndex(2);
    Q_EMIT minutes->activated(2);
    EXPECT_EQ(lock.autoLockMinutes(), 15);
    EXPECT_EQ(minutes->currentText(), QStringLiteral("15 min sin usar el ordenador"));

    enabled->click();
    // The list holds this one question only, so the change to 15 minutes above was made without
    // asking.
    EXPECT_EQ(reasons, QStringList{QStringLiteral("desactivar Velta Lock")});
    EXPECT_TRUE(lock.enabled()) << "a failed check changes nothing";
    // The click had already flipped the switch on screen; after the failed check the form has to
    // set it back to the lock's real state.
    EXPECT_TRUE(enabled->isChecked()) << "and the switch springs back";

    // The authenticator reads this variable through its reference, so the same click now gets a
    // yes.
    answer = OwnerAuthResult::success;
    enabled->click();
    EXPECT_FALSE(lock.enabled());
    EXPECT_FALSE(enabled->isChecked());

    // Unlocked, turning it on and off again needs no check.
    reasons.clear();
    enabled->click();
    // Switching on locks at once, so the lock is opened by hand here; otherwise the button to lock
    // now would stay disabled.
    lock.setIsLocked(false);
    EXPECT_TRUE(lockNow->isEnabled());
    lockNow->click();
    EXPECT_TRUE(lock.isLocked());
    // Opened again before switching off. This is what makes the difference to the first round,
    // where the lock was locked and the owner was asked.
    lock.setIsLocked(false);
    enabled->click();
    EXPECT_FALSE(lock.enabled());
    EXPECT_TRUE(reasons.isEmpty());

    // Forgetting the face of a locked lock asks too.
    lock.setHasFace(true);
    form.show();
    auto *forget = test::control<QPushButton>(&form, QStringLiteral("Borrar mi cara"));
    ASSERT_TRUE(forget && forget->isVisible());
    EXPECT_FALSE(test::control<QPushButton>(&form, QStringLiteral("Configurar mi cara…"))->isVisible());
    // Switching on locks the lock again, so forgetting the face now counts as weakening it.
    enabled->click();
    // A cancelled check has to work like a failed one: the question was asked, and the face stays.
    answer = OwnerAuthResult::cancelled;
    forget->click();
    EXPECT_EQ(reasons, QStringList{QStringLiteral("borrar tu cara de Velta Lock")});
    EXPECT_TRUE(lock.hasFace());
}

namespace {

// Keeps the owner check open until the test answers it.
class PendingOwner final : public OwnerAuthenticator {
public:
    // The list belongs to the test, so the answers can still be given after the form that asked is
    // gone.
    explicit PendingOwner(QList<std::function<void(OwnerAuthResult)>> &pending)
        : m_pending(pending)
    {
    }
    // Only stores the callback. Nothing is answered, and so nothing may change, until the test
    // calls it.
    void authenticate(const QString &, std::function<void(OwnerAuthResult)> done) override { m_pending.append(std::move(done)); }

private:
    QList<std::function<void(OwnerAuthResult)>> &m_pending;
};

} // namespace

TEST_F(BindingFormsTest, AnOwnerCheckAnsweredAfterItsFormIsGoneStillActsOnTheLock)
{
    VeltaLock &lock = *services->lock;
    QList<std::function<void(OwnerAuthResult)>> pending;
    lock.setOwnerAuthenticator(std::make_unique<PendingOwner>(pending));
    lock.setEnabled(true);
    lock.setHasFace(true);
    auto form = std::make_unique<LockSettings>(models);
    form->show();
    test::control<ToggleSwitch>(form.get(), QStringLiteral("Proteger Portapapeles, Tablero y Notas"))->click();
    test::control<QPushButton>(form.get(), QStringLiteral("Borrar mi cara"))->click();
    // Each click opens a check of its own, kept in click order: the first switches the lock off,
    // the second forgets the face.
    ASSERT_EQ(pending.size(), 2);
    // An unanswered check counts as no permission, so the lock is still on.
    EXPECT_TRUE(lock.enabled());

    // Another section is chosen while the dialog is open: the form goes.
    form.reset();
    // The form no longer exists here, so the callback must reach the lock without touching the
    // form or its controls. The lock belongs to the services and lives on.
    pending[0](OwnerAuthResult::success);
    EXPECT_FALSE(lock.enabled());
    pending[1](OwnerAuthResult::success);
    // Switching off is visible at once, but the face may go a little later, so this one is waited
    // for.
    EXPECT_TRUE(test::waitUntil([&] { return !lock.hasFace(); }));
}

TEST_F(BindingFormsTest, WipingAsksFirstAndCancellingChangesNothing)
{
    VeltaLock &lock = *services->lock;
    // Opened first, so that a locked lock at the end can only come from the wipe.
    lock.setIsLocked(false);
    LockSettings form(models);
    form.show();
    auto *wipe = test::control<QPushButton>(&form, QStringLiteral("Borrar todos los datos de Velta…"));
    ASSERT_NE(wipe, nullptr);
    auto *enroll = test::control<QPushButton>(&form, QStringLiteral("Configurar mi cara…"));
    ASSERT_NE(enroll, nullptr);
    EXPECT_TRUE(enroll->isVisible()) << "no face stored";

    wipe->click();
    // Stops the test if no question is open, because the next lines use the dialog.
    ASSERT_TRUE(form.confirmWipe());
    // The question is in the dialog itself: a window title may be cut short or missing.
    EXPECT_EQ(form.confirmation()->text(), QStringLiteral("¿Borrar todos los datos de Velta?"));
    EXPECT_EQ(form.confirmation()->informativeText(), QStringLiteral("No se puede deshacer."));
    test::control<QPushButton>(form.confirmation(), QStringLiteral("Cancelar"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return !form.confirmWipe(); }));
    // A wipe would have locked it, so an open lock shows that cancelling wiped nothing.
    EXPECT_FALSE(lock.isLocked());

    // After a cancel the form has to be able to ask again, and the wipe runs only on the answer
    // from the dialog.
    wipe->click();
    ASSERT_TRUE(form.confirmWipe());
    test::control<QPushButton>(form.confirmation(), QStringLiteral("Borrar"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return !form.confirmWipe(); }));
    EXPECT_TRUE(lock.isLocked()) << "the wipe locks";
}

TEST_F(BindingFormsTest, TilesApplyTheStillPictureOrTheLiveStyleAndShowWhichIsChosen)
{
    WallpaperSettings form(models);
    auto *live = test::control<ToggleSwitch>(&form, QStringLiteral("Animar el fondo elegido"));
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(form.selected(), std::nullopt) << "nothing applied yet in this run";

    form.tile(Wallpaper::niebla)->click();
    // The fake desktop lists the pictures it was handed. Its size is asserted because the next
    // line reads the first entry.
    ASSERT_EQ(desktop.files.size(), 1);
    // Only the end of the path is compared, since the folder in front of it depends on where the
    // test runs.
    EXPECT_TRUE(desktop.files[0].endsWith(QStringLiteral("/Wallpapers/niebla-3456x2160.jpg")));
    EXPECT_EQ(wallpapers.current(), Wallpaper::niebla);
    EXPECT_TRUE(form.tile(Wallpaper::niebla)->isChecked());

    live->click();
    EXPECT_TRUE(animated.isActive());
    EXPECT_EQ(animated.current(), Wallpaper::niebla) << "the live wallpaper starts in the still one's style";
    // While the live wallpaper runs, a tile changes its style only. The still picture remains
    // niebla, and the desktop gets no second file.
    form.tile(Wallpaper::marmol)->click();
    EXPECT_EQ(animated.current(), Wallpaper::marmol);
    EXPECT_EQ(wallpapers.current(), Wallpaper::niebla);
    EXPECT_EQ(desktop.files.size(), 1) << "the desktop picture stays";
    EXPECT_TRUE(form.tile(Wallpaper::marmol)->isChecked());
    EXPECT_FALSE(form.tile(Wallpaper::niebla)->isChecked());

    // Back to the still picture: the mark returns from marmol to niebla, which was on the desktop
    // all along.
    live->click();
    EXPECT_FALSE(animated.isActive());
    EXPECT_TRUE(form.tile(Wallpaper::niebla)->isChecked());

    desktop.refuse = true;
    form.tile(Wallpaper::ondas)->click();
    // Asserted because the next line reads the text out of the optional.
    ASSERT_TRUE(wallpapers.error().has_value());
    EXPECT_TRUE(test::showsText(&form, *wallpapers.error()));
    // The mark shows what is really applied, so a refused picture must not take it over.
    EXPECT_TRUE(form.tile(Wallpaper::niebla)->isChecked());
    desktop.refuse = false;
    form.tile(Wallpaper::ondas)->click();
    // The message is spelled out here because a successful change is expected to clear it, and
    // there would be no error text left to compare with.
    EXPECT_FALSE(test::showsText(&form, QStringLiteral("El sistema no dejó cambiar el fondo. Revisa los ajustes de fondo de tu escritorio.")));
}

TEST_F(BindingFormsTest, HoloShowsTheAngleAndStartsNothingOnItsOwn)
{
    // The angle is cut and not rounded, so 112.9 gives 112°. Zero is a real reading and must show
    // as 0°; the dash stands only for no reading.
    for (auto [reading, shown] : {std::pair{std::optional<double>(112.9), "112°"},
                                  std::pair{std::optional<double>(0.0), "0°"},
                                  std::pair{std::optional<double>(), "—"}})
        EXPECT_EQ(HingeSettings::angleText(reading), QString::fromUtf8(shown));

    HingeController &hinge = *services->hinge;
    HingeSettings form(models);
    EXPECT_FALSE(hinge.isRunning()) << "opening the section starts nothing";
    auto *enabled = test::control<ToggleSwitch>(&form, QStringLiteral("Activar Velta Holo"));
    ASSERT_NE(enabled, nullptr);
    // Whether there is a sensor depends on the machine, so the switch is compared with the
    // controller instead of a fixed value.
    EXPECT_EQ(enabled->isEnabled(), hinge.isAvailable());
    EXPECT_TRUE(test::showsText(&form, hinge.sensorStatusText()));
    // The dash can be expected only without a sensor; with one, a real angle may be on the form.
    if (!hinge.isAvailable()) {
        EXPECT_TRUE(test::showsText(&form, QStringLiteral("—")));
    }
}

TEST(GeneralSettingsFooter, SaysWhatItComparesOrThatTheBuildHasNoCommitStamp)
{
    const QString stamped = GeneralSettings::updatesFooter(QStringLiteral("abc1234"), QStringLiteral("17/12/2026 05:40"));
    EXPECT_TRUE(stamped.contains(QStringLiteral("(abc1234, 17/12/2026 05:40)"))) << stamped.toStdString();
    // Without a commit the footer must say so whether or not a date is known. A date alone must
    // not produce the bracket of a stamped build.
    for (const QString &date : {QString(), QStringLiteral("17/12/2026 05:40")}) {
        const QString bare = GeneralSettings::updatesFooter({}, date);
        EXPECT_TRUE(bare.contains(QStringLiteral("no lleva la marca de su commit"))) << bare.toStdString();
        EXPECT_FALSE(bare.contains(QStringLiteral("instalado ("))) << "no empty stamp: " << bare.toStdString();
    }
}
