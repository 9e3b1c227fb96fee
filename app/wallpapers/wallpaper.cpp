/*
 * Maps each wallpaper to its raw name, its Spanish title and its two picture files. The raw name
 * is the key to the rest: it is what the settings store and what the file paths are built from.
 * The overloads without a folder use the application's own resource folder.
 */
#include "wallpapers/wallpaper.h"

#include "platform/outside_file.h"
#include "platform/paths.h"

#include <QFileInfo>

namespace velta {

namespace {

// A thumbnail is a small JPEG; this leaves room and no more.
constexpr qint64 maxThumbnailBytes = 4 * 1024 * 1024;

} // namespace

// Changing a name here orphans stored choices and pictures already written under the old one.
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
    // Reached only by a value outside the enum; with no default case, compilers can warn about a
    // style left out.
    return {};
}

std::optional<Wallpaper> wallpaperFromRaw(const QString &raw)
{
    // Searches through rawValue, so both directions agree; a style missing from allWallpapers is
    // never found.
    for (Wallpaper w : allWallpapers)
        if (rawValue(w) == raw)
            return w;
    return std::nullopt;
}

} // namespace velta

namespace velta {

// Titles carry capitals and accents, so "Mármol" does not convert back through wallpaperFromRaw.
QString title(Wallpaper wallpaper)
{
    switch (wallpaper) {
    case Wallpaper::deriva:
        return QStringLiteral("Deriva");
    case Wallpaper::ondas:
        return QStringLiteral("Ondas");
    case Wallpaper::mareas:
        return QStringLiteral("Mareas");
    case Wallpaper::niebla:
        return QStringLiteral("Niebla");
    case Wallpaper::constelacion:
        return QStringLiteral("Constelación");
    case Wallpaper::marmol:
        return QStringLiteral("Mármol");
    }
    return {};
}

QImage thumbnail(Wallpaper wallpaper, const QString &resourceFolder)
{
    // Read where the settings are drawn: whatever stands in a thumbnail's place must not
    // block (a FIFO) or flood (a device) that thread.
    const QString path = resourceFolder + QStringLiteral("/WallpaperThumbs/") + rawValue(wallpaper) + QStringLiteral(".jpg");
    const OutsideFile file = OutsideFile::read(path, maxThumbnailBytes);
    if (!file.ok())
        return {};
    // Bytes that do not decode give a null image too, just like a failed read.
    return QImage::fromData(file.bytes);
}

QImage thumbnail(Wallpaper wallpaper)
{
    return thumbnail(wallpaper, Paths::resources());
}

std::optional<QUrl> fullSizeURL(Wallpaper wallpaper, const QString &resourceFolder)
{
    // For ondas this ends in "/Wallpapers/ondas-3456x2160.jpg", the name the stills program
    // writes; change both together.
    const QString path =
        resourceFolder + QStringLiteral("/Wallpapers/") + rawValue(wallpaper) + QStringLiteral("-3456x2160.jpg");
    // A folder of that name counts as missing; the picture itself is not opened or decoded here.
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    return QUrl::fromLocalFile(path);
}

std::optional<QUrl> fullSizeURL(Wallpaper wallpaper)
{
    return fullSizeURL(wallpaper, Paths::resources());
}

} // namespace velta
