/*
 * Checks the on/off switches of the modules and the text names they are stored under. A switch is
 * a bool in the defaults store, under "module." plus the module's raw name, and a missing entry or
 * one of another type reads as on. set() writes the store before it calls onChange, and it also
 * emits statesChanged; a binding is a second way to the same switch. The raw names are thus part
 * of the stored format, and changing one would lose the saved switch.
 */
#include "shell/modules.h"

#include "platform/linux/files/json_file_defaults.h"
#include "temp_home.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velta;
using velta::test::TempHomeTest;

namespace {

class ModulesTest : public TempHomeTest {
protected:
    JsonFileDefaults defaults{JsonFileDefaults::standardFilePath()};
};

} // namespace

TEST_F(ModulesTest, EveryModuleIsOnUntilSwitchedOffAndOnlyABoolCounts)
{
    // A string and an integer that both look like "off" are ignored; the real false on the shelf
    // is what turns a module off.
    defaults.set(QStringLiteral("module.timer"), QStringLiteral("false"));
    defaults.set(QStringLiteral("module.downloads"), 0);
    defaults.set(QStringLiteral("module.shelf"), false);
    Modules modules(defaults);
    for (VeltaModule m : allVeltaModules)
        EXPECT_EQ(modules.isOn(m), m != VeltaModule::shelf) << rawValue(m).toStdString();
}

TEST_F(ModulesTest, SetWritesAndNotifiesOnEveryCall)
{
    Modules modules(defaults);
    QSignalSpy changed(&modules, &Modules::statesChanged);
    QList<std::pair<VeltaModule, bool>> calls;
    modules.onChange = [&](VeltaModule m, bool on) {
        // The value is already stored when the owner hears of it.
        EXPECT_EQ(defaults.boolValue(Modules::key(m)), on);
        calls.append({m, on});
    };

    modules.set(VeltaModule::portal, false);
    // Repeats the stored value on purpose: set() does not skip an unchanged state, so signal and
    // callback both count to 2.
    modules.set(VeltaModule::portal, false);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(calls, (QList<std::pair<VeltaModule, bool>>{{VeltaModule::portal, false}, {VeltaModule::portal, false}}));
    EXPECT_FALSE(modules.isOn(VeltaModule::portal));
    EXPECT_EQ(defaults.boolValue(QStringLiteral("module.portal")), false);

    // A second store object reads the file itself, so the switch must have reached the disk and
    // not just memory.
    JsonFileDefaults reread(JsonFileDefaults::standardFilePath());
    EXPECT_FALSE(Modules(reread).isOn(VeltaModule::portal));
}

TEST_F(ModulesTest, ABindingReadsAndWritesTheSwitch)
{
    Modules modules(defaults);
    int calls = 0;
    modules.onChange = [&](VeltaModule m, bool on) {
        EXPECT_EQ(m, VeltaModule::clipboard);
        EXPECT_FALSE(on);
        ++calls;
    };
    Modules::Binding binding = modules.binding(VeltaModule::clipboard);
    EXPECT_TRUE(binding.get());
    // Has the same effects as Modules::set(): the value is stored and onChange runs.
    binding.set(false);
    EXPECT_FALSE(binding.get());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(defaults.boolValue(QStringLiteral("module.clipboard")), false);
}

TEST(VeltaModule, RawValuesInDeclarationOrder)
{
    QStringList raws;
    for (VeltaModule m : allVeltaModules) {
        raws << rawValue(m);
        EXPECT_EQ(veltaModuleFromRaw(rawValue(m)), m);
    }
    EXPECT_EQ(raws, (QStringList{QStringLiteral("shelf"), QStringLiteral("clipboard"), QStringLiteral("voiceNotes"),
                                 QStringLiteral("timer"), QStringLiteral("nextEvent"), QStringLiteral("downloads"),
                                 QStringLiteral("portal")}));
    EXPECT_EQ(veltaModuleFromRaw(QStringLiteral("notes")), std::nullopt);
    // Matching is case-sensitive: voiceNotes is known, VoiceNotes is not.
    EXPECT_EQ(veltaModuleFromRaw(QStringLiteral("VoiceNotes")), std::nullopt);
}
