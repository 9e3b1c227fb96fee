#pragma once

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QString>

namespace velta::test {

// An icon theme of the test's own in `root`, named `name`: one folder of icons drawn at any
// size, holding `icon` (a plain square of `colour`, `pixels` wide: Qt scales a picture down,
// never up), then made the theme Qt looks icons up in. False when it could not be written.
inline bool useIconTheme(const QString &root, const QString &name, const QString &folder, const QString &icon,
                         const QColor &colour, int pixels = 16)
{
    const QString theme = root + u'/' + name;
    if (!QDir().mkpath(theme + u'/' + folder))
        return false;
    QFile index(theme + QStringLiteral("/index.theme"));
    if (!index.open(QIODevice::WriteOnly))
        return false;
    index.write(QStringLiteral("[Icon Theme]\nName=%1\nDirectories=%2\n\n[%2]\nSize=16\nType=Scalable\n"
                               "MinSize=8\nMaxSize=256\n")
                    .arg(name, folder)
                    .toUtf8());
    index.close();
    QImage square(pixels, pixels, QImage::Format_ARGB32);
    square.fill(colour);
    if (!square.save(theme + u'/' + folder + u'/' + icon + QStringLiteral(".png")))
        return false;
    QIcon::setThemeSearchPaths({root});
    QIcon::setThemeName(name);
    return true;
}

} // namespace velta::test
