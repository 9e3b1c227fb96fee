#include "animated_wallpaper_manager.h"

#include "platform/defaults.h"
#include "platform/platform.h"

namespace velta {

AnimatedWallpaperManager::AnimatedWallpaperManager(Defaults &defaults, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
{
    m_current = wallpaperFromRaw(defaults.string(QStringLiteral("animatedWallpaper")).value_or(QString()))
                    .value_or(Wallpaper::deriva);
}

AnimatedWallpaperManager &AnimatedWallpaperManager::shared()
{
    static auto *instance = new AnimatedWallpaperManager(Platform::standardDefaults());
    return *instance;
}

void AnimatedWallpaperManager::start(Wallpaper style)
{
    if (m_current != style) {
        m_current = style;
        Q_EMIT currentChanged();
    }
    m_defaults.set(QStringLiteral("animatedWallpaper"), rawValue(style));
    m_defaults.set(QStringLiteral("animatedWallpaperActive"), true);
    if (!m_active) {
        m_active = true;
        Q_EMIT activeChanged();
    }
    rebuild();
}

void AnimatedWallpaperManager::rebuild()
{
    if (!m_active)
        return;
    // No wallpaper windows in this build.
}

} // namespace velta
