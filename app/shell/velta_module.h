#pragma once

#include <QString>

#include <array>
#include <optional>

namespace velta {

// The island's switchable modules, in the order the services start them.
enum class VeltaModule { shelf, clipboard, voiceNotes, timer, nextEvent, downloads, portal };

inline constexpr std::array<VeltaModule, 7> allVeltaModules{
    VeltaModule::shelf, VeltaModule::clipboard, VeltaModule::voiceNotes, VeltaModule::timer,
    VeltaModule::nextEvent, VeltaModule::downloads, VeltaModule::portal};

QString rawValue(VeltaModule module);
// Any text that is not a module's raw value gives no module.
std::optional<VeltaModule> veltaModuleFromRaw(const QString &raw);

} // namespace velta
