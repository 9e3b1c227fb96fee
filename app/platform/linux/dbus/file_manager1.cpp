/*
 * Asks the file manager over D-Bus to show the given files and returns without waiting; a call
 * that fails ends in a log line.
 */
#include "platform/file_manager.h"

#include "platform/log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>

namespace velta::Platform {

void showItems(const QList<QUrl> &urls, QDBusConnection bus)
{
    QStringList uris;
    // Percent-encoded, so that a file named "a b.txt" goes out as "a%20b.txt".
    for (const QUrl &url : urls)
        uris.append(url.toString(QUrl::FullyEncoded));
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << uris << QString();
    // The watcher has no parent: it lives until the reply or the 5-second timeout, and then its
    // own handler deletes it.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<> reply = *w;
        if (reply.isError())
            qCWarning(lcApp) << "the file manager did not show the files:" << reply.error().message();
        w->deleteLater();
    });
}

} // namespace velta::Platform
