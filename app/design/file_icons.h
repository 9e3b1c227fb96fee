#pragma once

#include <QPixmap>
#include <QString>

namespace velta {

// The icon of a file as the desktop's theme draws it, looked up once per kind of file (told
// by its name, never by reading it) and kept: a theme lookup can take a good part of a
// second, far too long to do for every file on the main thread. Main thread only.
struct FileIcons {
    // `path` need not exist; a folder gets the folder icon. At the application's pixel
    // ratio unless `ratio` names another.
    static QPixmap forFile(const QString &path, int size, qreal ratio = 0);
};

} // namespace velta
