#include "platform/log.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QPluginLoader>
#include <QStringList>
#include <QThread>

namespace velta::Platform {

QStringList featurePluginFolders()
{
    const QString forced = qEnvironmentVariable("VELTA_PLUGINS");
    if (!forced.isEmpty())
        return {forced};
    const QString program = QCoreApplication::applicationDirPath();
    QStringList folders{program + QStringLiteral("/../lib/velta/plugins"), program + QStringLiteral("/plugins"),
                        QStringLiteral(VELTA_BUILD_PLUGINS)};
    folders.removeDuplicates();
    return folders;
}

QObject *featurePlugin(const QString &name)
{
    static QMutex mutex;
    static QHash<QString, QObject *> loaded; // kept for the life of the process
    QMutexLocker lock(&mutex);
    if (const auto found = loaded.constFind(name); found != loaded.cend())
        return *found;
    // A load that a worker asked for while the application ends: nothing will use it, and
    // the program's folder is no longer known.
    if (!QCoreApplication::instance())
        return nullptr;

    const QString file = QStringLiteral("libvelta-%1.so").arg(name);
    QObject *instance = nullptr;
    QString problem = QStringLiteral("not found in ") + featurePluginFolders().join(QStringLiteral(", "));
    for (const QString &folder : featurePluginFolders()) {
        const QString path = folder + QLatin1Char('/') + file;
        if (!QFileInfo::exists(path))
            continue;
        QPluginLoader loader(path);
        instance = loader.instance();
        problem = loader.errorString();
        break;
    }
    if (instance) {
        // Made on whichever thread asked first; it belongs with the application's objects.
        if (QCoreApplication *app = QCoreApplication::instance(); app && instance->thread() != app->thread())
            instance->moveToThread(app->thread());
    } else {
        qCWarning(lcApp).noquote() << "plugin" << file << "did not load:" << problem;
    }
    loaded.insert(name, instance);
    return instance;
}

} // namespace velta::Platform
