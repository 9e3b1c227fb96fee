#include "wallpaper.h"

namespace velta {

QString rawValue(Wallpaper wallpaper)
{
    switch (wallpaper) {
    case Wallpaper::deriva:
        return QStringLiteral("deriva");
    case Wallpaper::ondas:
        return QStringLiteral("ondas");
    case Wallpaper::mareas:
        return QStringLiteral("mareas");
    case Wallpaper::niebla:
        return QStringLiteral("niebla");
    case Wallpaper::constelacion:
        return QStringLiteral("constelacion");
    case Wallpaper::marmol:
        return QStringLiteral("marmol");
    }
    return {};
}

std::optional<Wallpaper> wallpaperFromRaw(const QString &raw)
{
    for (Wallpaper w : allWallpapers)
        if (rawValue(w) == raw)
            return w;
    return std::nullopt;
}

} // namespace velta
