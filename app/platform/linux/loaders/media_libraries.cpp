/*
 * Fetches the "media" plugin's root object; a missing plugin or different interface gives null.
 */
#include "platform/media_libraries.h"

#include "platform/platform.h"

namespace velta {

MediaLibraries *MediaLibraries::load()
{
    return qobject_cast<MediaLibraries *>(Platform::featurePlugin(QStringLiteral("media")));
}

} // namespace velta
