#pragma once

#include <QImage>
#include <QString>
#include <QUrl>

#include <array>
#include <optional>

namespace velta {

// Velta's six wallpapers, in the order the wallpaper form shows them. Each is a still
// picture among the application's resource files and a live style of the animated
// wallpaper.
enum class Wallpaper { deriva, ondas, mareas, niebla, constelacion, marmol };

inline constexpr std::array<Wallpaper, 6> allWallpapers{Wallpaper::deriva, Wallpaper::ondas, Wallpaper::mareas,
                                                        Wallpaper::niebla, Wallpaper::constelacion, Wallpaper::marmol};

QString rawValue(Wallpaper wallpaper);
// Exactly a raw value (case and accents count), else nothing.
std::optional<Wallpaper> wallpaperFromRaw(const QString &raw);
// The Spanish name shown to a person.
QString title(Wallpaper wallpaper);

// The pictures are looked up as files under the resource folder (Paths::resources()):
// "WallpaperThumbs/<raw>.jpg" and "Wallpapers/<raw>-3456x2160.jpg".

// The thumbnail, read anew on every call; a null image when missing or unreadable.
QImage thumbnail(Wallpaper wallpaper, const QString &resourceFolder);
QImage thumbnail(Wallpaper wallpaper);
// The full-size picture's file URL, or nothing when the file is missing.
std::optional<QUrl> fullSizeURL(Wallpaper wallpaper, const QString &resourceFolder);
std::optional<QUrl> fullSizeURL(Wallpaper wallpaper);

} // namespace velta
