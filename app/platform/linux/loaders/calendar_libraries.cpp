/*
 * Fetches the "calendar" plugin's root object; a missing plugin or a different interface gives
 * null.
 */
#include "platform/linux/loaders/calendar_libraries.h"

#include "platform/platform.h"

namespace velta {

CalendarLibraries *CalendarLibraries::load()
{
    return qobject_cast<CalendarLibraries *>(Platform::featurePlugin(QStringLiteral("calendar")));
}

} // namespace velta
