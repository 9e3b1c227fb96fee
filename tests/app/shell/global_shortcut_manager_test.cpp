/*
 * Checks how the global shortcut is restored, changed, refused and forgotten, with a fake backend
 * in place of real key registration. The fixture's make() builds a manager over a shared defaults
 * store, so making another one stands for the next launch. A manager reads its combo when it is
 * built but registers nothing at that point, and set() has no effect until setAction() has been
 * called. The tests compare the manager's combo, the stored entry and what the backend has
 * registered.
 */
#include "shell/global_shortcut_manager.h"

#include "platform/linux/files/json_file_defaults.h"
#include "support/fake_hot_key_backend.h"
#include "temp_home.h"
#include "qt_messages.h"

#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velta;
using velta::test::FakeHotKeyBackend;

namespace {

class GlobalShortcutManagerTest : public test::TempHomeTest {
protected:
    JsonFileDefaults defaults{JsonFileDefaults::standardFilePath()};
    // Borrowed from the manager that make() built last, which owns the fake. It dangles once that
    // manager is destroyed, so a test that also calls make() for a temporary must finish with
    // backend first.
    FakeHotKeyBackend *backend = nullptr;

    std::unique_ptr<GlobalShortcutManager> make()
    {
        auto fake = std::make_unique<FakeHotKeyBackend>();
        // Taken before the move below, since fake is null afterwards.
        backend = fake.get();
        return std::make_unique<GlobalShortcutManager>(std::move(fake), defaults);
    }
};

} // namespace

TEST_F(GlobalShortcutManagerTest, RestoresTheStoredComboOrTheDefaultWithoutRegistering)
{
    auto manager = make();
    EXPECT_EQ(manager->combo(), ShortcutCombo::defaultCombo());
    EXPECT_TRUE(backend->attempts.isEmpty());
    EXPECT_FALSE(defaults.object(QStringLiteral("globalShortcut")).isValid()) << "the default is not written";

    // 4352 is 0x1100, the value that other tests here write in hex.
    defaults.set(QStringLiteral("globalShortcut"), QByteArray(R"({"keyCode":0,"carbonModifiers":4352})"));
    EXPECT_EQ(make()->combo(), (ShortcutCombo{0, 4352}));

    // Text that does not parse as JSON counts as no stored combo and does not make construction
    // fail.
    defaults.set(QStringLiteral("globalShortcut"), QByteArray("{broken"));
    EXPECT_EQ(make()->combo(), ShortcutCombo::defaultCombo());
}

TEST_F(GlobalShortcutManagerTest, AStoredComboTheRecorderCouldNotMakeGivesTheDefaultAndStaysInTheFile)
{
    // A bare key, Shift alone, unknown modifier bits, a key outside the table.
    for (const char *stored : {R"({"keyCode":49,"carbonModifiers":0})", R"({"keyCode":49,"carbonModifiers":512})",
                               R"({"keyCode":49,"carbonModifiers":1})", R"({"keyCode":49,"carbonModifiers":2049})",
                               R"({"keyCode":200,"carbonModifiers":2048})"}) {
        // Each string is well-formed JSON with both fields, so the values are what gets rejected.
        // 2049 is 2048 + 1: a single unknown bit is enough to refuse the whole combo.
        defaults.set(QStringLiteral("globalShortcut"), QByteArray(stored));
        EXPECT_EQ(make()->combo(), ShortcutCombo::defaultCombo()) << stored;
        EXPECT_EQ(defaults.data(QStringLiteral("globalShortcut")), QByteArray(stored)) << "the file is not rewritten";
    }
}

TEST_F(GlobalShortcutManagerTest, SetWithoutAnActionDoesNothing)
{
    auto manager = make();
    manager->set({0, 0x1100});
    EXPECT_TRUE(backend->attempts.isEmpty());
    EXPECT_EQ(manager->error(), std::nullopt);
    EXPECT_EQ(manager->combo(), ShortcutCombo::defaultCombo());
}

TEST_F(GlobalShortcutManagerTest, ARegisteredComboRunsTheActionAndIsStored)
{
    auto manager = make();
    int runs = 0;
    manager->setAction([&] { ++runs; });
    QSignalSpy changed(manager.get(), &GlobalShortcutManager::comboChanged);
    manager->set({0, 0x1100});
    EXPECT_EQ(manager->combo(), (ShortcutCombo{0, 0x1100}));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(manager->error(), std::nullopt);
    backend->press();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(defaults.json(QStringLiteral("globalShortcut"))->object().value(QStringLiteral("carbonModifiers")).toInt(),
              0x1100);
    EXPECT_EQ(make()->combo(), (ShortcutCombo{0, 0x1100})) << "the next launch restores it";
}

TEST_F(GlobalShortcutManagerTest, ARefusedComboKeepsTheWorkingOne)
{
    auto manager = make();
    int runs = 0;
    manager->setAction([&] { ++runs; });
    manager->set(ShortcutCombo::defaultCombo());
    // Setting the default combo does write it, unlike restoring it, so there is an entry to copy
    // here and to compare after the refusal.
    QByteArray stored = *defaults.data(QStringLiteral("globalShortcut"));

    // Just this combo is refused, so registering the previous one again can still succeed.
    backend->refused = {{40, 0x1800}};
    test::ExpectedQtWarning logged(QStringLiteral("shortcut refused:"));
    manager->set({40, 0x1800});
    EXPECT_EQ(manager->error(), GlobalShortcutManager::refusedText);
    EXPECT_EQ(manager->combo(), ShortcutCombo::defaultCombo());
    EXPECT_EQ(defaults.data(QStringLiteral("globalShortcut")), stored);
    EXPECT_EQ(backend->registered, ShortcutCombo::defaultCombo()) << "the previous shortcut is registered again";
    backend->press();
    EXPECT_EQ(runs, 1);

    manager->set({0, 0x1100});
    EXPECT_EQ(manager->error(), std::nullopt) << "a later success clears the error";
}

TEST_F(GlobalShortcutManagerTest, DisableForgetsTheShortcutUntilTheNextLaunch)
{
    auto manager = make();
    manager->setAction([] {});
    manager->set({0, 0x1100});
    manager->disable();
    EXPECT_FALSE(backend->registered);
    EXPECT_EQ(manager->combo(), std::nullopt);
    // With the entry gone the store looks as it did before any set(). Being disabled is not itself
    // saved, which is why the next manager starts with the default.
    EXPECT_FALSE(defaults.object(QStringLiteral("globalShortcut")).isValid());
    EXPECT_EQ(make()->combo(), ShortcutCombo::defaultCombo());
}
