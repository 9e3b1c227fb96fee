#include "design/file_icons.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QMimeDatabase>

namespace velta {

QPixmap FileIcons::forFile(const QString &path, int size, qreal ratio)
{
    // Keyed by kind, size and ratio; a few hundred kinds at most, so it stays small.
    static QHash<QString, QPixmap> known;
    static QFileIconProvider provider;
    const bool folder = QFileInfo(path).isDir();
    QString kind = QStringLiteral("inode/directory");
    if (!folder) {
        const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
        kind = type.isValid() ? type.name() : QStringLiteral("application/octet-stream");
    }
    const QString key = kind + QLatin1Char('@') + QString::number(size) + QLatin1Char('x') + QString::number(ratio);
    if (auto it = known.constFind(key); it != known.constEnd())
        return *it;
    QIcon icon;
    if (folder) {
        icon = provider.icon(QFileIconProvider::Folder);
    } else {
        const QMimeType type = QMimeDatabase().mimeTypeForName(kind);
        if (type.isValid() && !type.isDefault())
            icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
        if (icon.isNull())
            icon = provider.icon(QFileIconProvider::File);
    }
    const QPixmap pixmap = ratio > 0 ? icon.pixmap(QSize(size, size), ratio) : icon.pixmap(QSize(size, size));
    if (known.size() < 1024)
        known.insert(key, pixmap);
    return pixmap;
}

} // namespace velta
