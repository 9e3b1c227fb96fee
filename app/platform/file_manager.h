#pragma once

#include <QDBusConnection>
#include <QList>
#include <QUrl>

namespace velta::Platform {

// Asks the desktop's file manager (org.freedesktop.FileManager1 on the session bus) to
// show these files selected. Asynchronous; a missing file manager is logged, not shown.
void showItems(const QList<QUrl> &urls, QDBusConnection bus = QDBusConnection::sessionBus());

} // namespace velta::Platform
