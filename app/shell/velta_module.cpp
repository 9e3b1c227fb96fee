/*
 * Maps modules to the words used in their defaults keys and back; the reverse lookup runs
 * rawValue() over allVeltaModules, so each word is written in one place only.
 */
#include "shell/velta_module.h"

namespace velta {

QString rawValue(VeltaModule module)
{
    switch (module) {
    case VeltaModule::shelf:
        return QStringLiteral("shelf");
    case VeltaModule::clipboard:
        return QStringLiteral("clipboard");
    case VeltaModule::voiceNotes:
        return QStringLiteral("voiceNotes");
    case VeltaModule::timer:
        return QStringLiteral("timer");
    case VeltaModule::nextEvent:
        return QStringLiteral("nextEvent");
    case VeltaModule::downloads:
        return QStringLiteral("downloads");
    case VeltaModule::portal:
        return QStringLiteral("portal");
    }
    // Reached only by a value outside the cases above; the result is a null string.
    return {};
}

std::optional<VeltaModule> veltaModuleFromRaw(const QString &raw)
{
    for (VeltaModule m : allVeltaModules)
        if (rawValue(m) == raw)
            return m;
    return std::nullopt;
}

} // namespace velta
