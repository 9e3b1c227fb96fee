#pragma once

#include <QString>

#include <array>
#include <optional>

namespace velta {

enum class Wallpaper { deriva, ondas, mareas, niebla, constelacion, marmol };

inline constexpr std::array<Wallpaper, 6> allWallpapers{Wallpaper::deriva, Wallpaper::ondas, Wallpaper::mareas,
                                                        Wallpaper::niebla, Wallpaper::constelacion, Wallpaper::marmol};

QString rawValue(Wallpaper wallpaper);
std::optional<Wallpaper> wallpaperFromRaw(const QString &raw);

} // namespace velta
