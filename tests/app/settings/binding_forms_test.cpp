#include "settings/forms/modules_settings.h"

#include "portal/portal_receiver.h"
#include "settings/forms/general_settings.h"
#include "settings/forms/portal_settings.h"
#include "settings/forms/rest_screen_settings.h"
#include "settings/global_shortcut_manager.h"
#include "settings/modules.h"
#include "settings/shortcut_recorder_view.h"
#include "support/fake_hot_key_backend.h"
#include "support/settings_window_fixture.h"
#include "qt_messages.h"
#include "wait.h"

#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace velta;

namespace {

class BindingFormsTest : public test::SettingsWindowFixture {};

} // namespace

TEST_F(BindingFormsTest, ModuleSwitchesStartOnWriteTheirKeyAndMirrorThePortalForm)
{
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
    EXPECT_EQ(calls, (QList<std::pair<VeltaModule, bool>>{{VeltaModule::clipboard, false}, {VeltaModule::clipboard, true}}));
    EXPECT_EQ(defaults.boolValue(QStringLiteral("module.clipboard")), true);

    // The Portal switch here and the receive switch of the Portal form are one value.
    PortalSettings portal(models);
    auto *receive = test::control<ToggleSwitch>(&portal, QStringLiteral("Recibir desde Velta Portal"));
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

    enabled->click();
    EXPECT_EQ(defaults.boolValue(RestScreenSettings::enabledKey), false);
    EXPECT_FALSE(minutes->isEnabled());
    enabled->click();
    EXPECT_TRUE(minutes->isEnabled());
    EXPECT_EQ(minutes->currentIndex(), 1) << "the value survives the switch";

    defaults.set(RestScreenSettings::minutesKey, 3);
    RestScreenSettings other(models);
    auto *otherMinutes = test::control<QComboBox>(&other, QStringLiteral("Aparece tras"));
    EXPECT_EQ(otherMinutes->currentIndex(), -1) << "3 is no option";
    otherMinutes->setCurrentIndex(3);
    Q_EMIT otherMinutes->activated(3);
    EXPECT_EQ(defaults.integer(RestScreenSettings::minutesKey), 10);
}

TEST(PortalSettingsText, TheCodeKeepsItsDigitsAndTheCountdownStopsAtZero)
{
    EXPECT_EQ(PortalSettings::groupedCode(QStringLiteral("004219")), QStringLiteral("004 219"));
    const QDateTime now = QDateTime::currentDateTime();
    EXPECT_EQ(PortalSettings::countdown(now, now.addSecs(120)), QStringLiteral("2:00"));
    EXPECT_EQ(PortalSettings::countdown(now, now.addMSecs(61500)), QStringLiteral("1:02"));
    EXPECT_EQ(PortalSettings::countdown(now, now.addSecs(-5)), QStringLiteral("0:00"));
}

TEST_F(BindingFormsTest, PairingShowsTheCodeAndQrOfTheRunningReceiverAndCancelsBack)
{
    PortalReceiver &portal = *services->portal;
    PortalSettings form(models);
    form.resize(600, 800);
    form.show();
    auto *pair = test::control<QPushButton>(&form, QStringLiteral("Emparejar un iPhone…"));
    ASSERT_NE(pair, nullptr);
    EXPECT_FALSE(pair->isEnabled()) << "nothing runs yet";

    portal.start();
    ASSERT_TRUE(test::waitUntil([&] { return portal.running(); }, 20000));
    EXPECT_TRUE(pair->isEnabled());
    modules.set(VeltaModule::portal, false);
    EXPECT_FALSE(pair->isEnabled()) << "the module is off, whatever the receiver reports";
    modules.set(VeltaModule::portal, true);

    pair->click();
    ASSERT_TRUE(test::waitUntil([&] { return portal.pairingCode().has_value(); }, 10000));
    const QString code = *portal.pairingCode();
    EXPECT_TRUE(test::showsText(&form, PortalSettings::groupedCode(code)));
    EXPECT_TRUE(test::showsText(&form, QStringLiteral("2:00")) || test::showsText(&form, QStringLiteral("1:59")));
    auto *qr = test::control<QLabel>(&form, QStringLiteral("Código QR para emparejar"));
    ASSERT_NE(qr, nullptr);
    EXPECT_TRUE(qr->isVisible());
    EXPECT_EQ(qr->pixmap().deviceIndependentSize(), QSizeF(166, 166));
    EXPECT_FALSE(pair->isVisible());

    test::control<QPushButton>(&form, QStringLiteral("Cancelar"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return !portal.pairingCode(); }, 10000));
    EXPECT_TRUE(pair->isVisible());
    portal.stop();
}

TEST_F(BindingFormsTest, TheShortcutFieldRecordsOnlyRealShortcutsAndKeepsTheOldOneWhenRefused)
{
    auto backend = std::make_unique<test::FakeHotKeyBackend>();
    test::FakeHotKeyBackend *keys = backend.get();
    std::unique_ptr<Services> keyed = makeServices(std::move(backend));
    SettingsModels withKeys{prefs, modules, *keyed, defaults, animated};
    GlobalShortcutManager &shortcut = *keyed->shortcut;
    shortcut.setAction([] {});
    shortcut.disable();
    keys->attempts.clear();

    GeneralSettings form(withKeys);
    form.resize(600, 800);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    EXPECT_TRUE(test::showsText(&form, QStringLiteral("Sin atajo")));
    auto *remove = test::control<QPushButton>(&form, QStringLiteral("Quitar"));
    EXPECT_FALSE(remove->isVisible());

    auto *change = test::control<QPushButton>(&form, QStringLiteral("Cambiar…"));
    change->click();
    ASSERT_TRUE(test::waitUntil([&] { return form.recorder()->hasFocus(); }, 2000));
    EXPECT_TRUE(test::showsText(&form, QStringLiteral("Pulsa una combinación…")));
    EXPECT_EQ(change->text(), QStringLiteral("Cancelar"));
    QTest::keyClick(form.recorder(), Qt::Key_K);
    QTest::keyClick(form.recorder(), Qt::Key_K, Qt::ShiftModifier);
    EXPECT_TRUE(form.recording()) << "a bare key and shift alone do not end recording";
    change->click();
    EXPECT_FALSE(form.recording());
    EXPECT_TRUE(test::showsText(&form, QStringLiteral("Sin atajo")));
    EXPECT_TRUE(keys->attempts.isEmpty()) << "cancelling registers nothing";

    // A click on the field itself starts recording.
    QTest::mouseClick(form.recorder(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return form.recording(); }, 2000));
    QTest::keyClick(form.recorder(), Qt::Key_K, Qt::AltModifier);
    EXPECT_FALSE(form.recording());
    const ShortcutCombo altK{40, 0x800};
    EXPECT_EQ(shortcut.combo(), altK);
    EXPECT_TRUE(test::showsText(&form, altK.label()));
    EXPECT_TRUE(remove->isVisible());

    keys->refused.append(ShortcutCombo{40, 0x1000});
    test::ExpectedQtWarning refusedWarning(QStringLiteral("shortcut refused:"));
    change->click();
    ASSERT_TRUE(test::waitUntil([&] { return form.recorder()->hasFocus(); }, 2000));
    QTest::keyClick(form.recorder(), Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(shortcut.combo(), altK);
    EXPECT_TRUE(test::showsText(&form, altK.label())) << "the field keeps the old combination";
    EXPECT_TRUE(test::showsText(&form, GlobalShortcutManager::refusedText));

    remove->click();
    EXPECT_EQ(shortcut.combo(), std::nullopt);
    EXPECT_TRUE(test::showsText(&form, QStringLiteral("Sin atajo")));
    EXPECT_FALSE(remove->isVisible());
}
