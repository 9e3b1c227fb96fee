// Writes the six still wallpapers and their thumbnails, drawn by the live renderer at
// one fixed moment: <folder>/Wallpapers/<name>-3456x2160.jpg and
// <folder>/WallpaperThumbs/<name>.jpg. Run by the build.
#include "wallpapers/wallpaper_renderer.h"

#include <QCoreApplication>
#include <QDir>
#include <QImageWriter>
#include <QtConcurrent/QtConcurrentMap>

#include <cstdio>

using namespace velta;

namespace {

// Late morning of a fixed day: every style shows its glows, rings and swirls apart.
constexpr double stillTime = 820000000.0;

bool write(const QImage &image, const QString &path, int quality)
{
    QImageWriter writer(path, "jpg");
    writer.setQuality(quality);
    writer.setOptimizedWrite(true);
    if (writer.write(image))
        return true;
    std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(writer.errorString()));
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <resource folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder + QStringLiteral("/Wallpapers")) || !QDir().mkpath(folder + QStringLiteral("/WallpaperThumbs"))) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    const std::vector<Wallpaper> all(allWallpapers.begin(), allWallpapers.end());
    const QList<bool> written = QtConcurrent::blockingMapped<QList<bool>>(all, [&](Wallpaper w) {
        const QImage full = WallpaperRenderer::render(w, QSize(3456, 2160), stillTime);
        // 16:10 like the full picture; smooth scaling keeps the stars.
        const QImage thumb = full.scaled(QSize(480, 300), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QString name = rawValue(w);
        return write(full, folder + QStringLiteral("/Wallpapers/") + name + QStringLiteral("-3456x2160.jpg"), 90) &&
               write(thumb, folder + QStringLiteral("/WallpaperThumbs/") + name + QStringLiteral(".jpg"), 85);
    });
    return written.contains(false) ? 1 : 0;
}
