#pragma once

#include <QIcon>
#include <QString>

#include <optional>

namespace velta {

// The icon named by an application's desktop entry ("spotify" finds spotify.desktop in
// the XDG application folders): a theme icon name or an absolute file. Nothing when the
// entry or its icon is not found.
std::optional<QIcon> desktopEntryIcon(const QString &entryName);

} // namespace velta
