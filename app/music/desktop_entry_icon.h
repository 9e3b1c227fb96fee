#pragma once

#include <QImage>
#include <QString>

#include <optional>

namespace velta {

// The Icon value of an application's desktop entry ("spotify" finds spotify.desktop in
// the XDG application folders): a theme icon name or an absolute file. Nothing when the
// entry or its Icon key is not found. Only reads files, so any thread may ask.
std::optional<QString> desktopEntryIconName(const QString &entryName);

// The icon such a value names, drawn `px` pixels wide; nothing when the theme has no such
// icon or the file is missing. Reads the theme, so it belongs on a worker; the main thread
// makes the QIcon of it.
std::optional<QImage> desktopEntryIcon(const QString &iconName, int px);

} // namespace velta
