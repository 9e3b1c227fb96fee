#include "platform/screen_info.h"

#include <QScreen>

namespace velta {

ScreenInfo ScreenInfo::of(const QScreen &screen)
{
    // The available geometry leaves out the desktop's panels; a top panel is the strip
    // the island stands in.
    return {QRectF(screen.geometry()), QRectF(screen.availableGeometry()), std::nullopt, std::nullopt};
}

} // namespace velta
