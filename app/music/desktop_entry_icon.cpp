/*
 * Finds an application's icon in two steps: one function scans the desktop entry for its Icon
 * value, the other draws that value as an image. An absolute path is drawn from its file; any
 * other value is looked up in the icon theme under a shared lock.
 */
#include "music/desktop_entry_icon.h"

#include "design/file_icons.h"

#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMutex>
#include <QPixmap>
#include <QStandardPaths>

namespace velta {

std::optional<QString> desktopEntryIconName(const QString &entryName)
{
    // A slash could lead out of the application folders, as in "../x".
    if (entryName.isEmpty() || entryName.contains(u'/'))
        return std::nullopt;
    const QString path = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, entryName + QStringLiteral(".desktop"));
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;

    // Other groups, such as actions, may carry their own Icon key.
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine(64 * 1024)).trimmed();
        if (line.startsWith(u'[')) {
            inMainGroup = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup || !line.startsWith(QStringLiteral("Icon")))
            continue;
        const qsizetype equals = line.indexOf(u'=');
        // The prefix test also lets "Icon[de]" through; comparing the whole key drops it, while
        // "Icon = foo" still gives "foo".
        if (equals < 0 || line.left(equals).trimmed() != QStringLiteral("Icon"))
            continue;
        const QString icon = line.mid(equals + 1).trimmed();
        if (icon.isEmpty())
            return std::nullopt;
        return icon;
    }
    return std::nullopt;
}

std::optional<QImage> desktopEntryIcon(const QString &icon, int px)
{
    if (icon.isEmpty())
        return std::nullopt;
    QImage image;
    if (QFileInfo(icon).isAbsolute()) {
        if (!QFileInfo(icon).isFile())
            return std::nullopt;
        image = QIcon(icon).pixmap(QSize(px, px)).toImage();
    } else {
        // Held until the pixmap is drawn, since theme icons may load their files only then.
        QMutexLocker lock(&iconThemeLock());
        if (!QIcon::hasThemeIcon(icon))
            return std::nullopt;
        image = QIcon::fromTheme(icon).pixmap(QSize(px, px)).toImage();
    }
    // A file that exists but holds no readable image ends here.
    if (image.isNull())
        return std::nullopt;
    return image;
}

} // namespace velta
