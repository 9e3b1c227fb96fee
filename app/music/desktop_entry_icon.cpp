#include "music/desktop_entry_icon.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace velta {

std::optional<QString> desktopEntryIconName(const QString &entryName)
{
    if (entryName.isEmpty() || entryName.contains(u'/'))
        return std::nullopt;
    const QString path = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, entryName + QStringLiteral(".desktop"));
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;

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
        if (equals < 0 || line.left(equals).trimmed() != QStringLiteral("Icon"))
            continue;
        const QString icon = line.mid(equals + 1).trimmed();
        if (icon.isEmpty())
            return std::nullopt;
        return icon;
    }
    return std::nullopt;
}

std::optional<QIcon> desktopEntryIcon(const QString &icon)
{
    if (icon.isEmpty())
        return std::nullopt;
    if (QFileInfo(icon).isAbsolute()) {
        if (!QFileInfo(icon).isFile())
            return std::nullopt;
        return QIcon(icon);
    }
    if (!QIcon::hasThemeIcon(icon))
        return std::nullopt;
    return QIcon::fromTheme(icon);
}

} // namespace velta
