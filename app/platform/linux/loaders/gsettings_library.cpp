/*
 * Fetches the "gsettings" plugin's root object; a missing plugin or different interface gives
 * null.
 */
#include "platform/linux/loaders/gsettings_library.h"

#include "platform/platform.h"

namespace velta {

GSettingsLibrary *GSettingsLibrary::load()
{
    return qobject_cast<GSettingsLibrary *>(Platform::featurePlugin(QStringLiteral("gsettings")));
}

} // namespace velta
