#include "app_delegate.h"
#include "shell/build_info.h"
#include "platform/platform.h"
#include "platform/quit_handling.h"
#include "shell/preferences.h"
#include "services/services.h"
#include "wallpapers/animated_wallpaper_manager.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velta"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velta"));
    QApplication::setApplicationVersion(velta::BuildInfo::version());
    // A menu-bar application: no main window, it lives until asked to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    velta::Platform::finishCleanlyAtQuit();
    velta::Platform::watchForStalls();

    velta::AppDelegate delegate(velta::Services::shared(), velta::Preferences::shared(),
                                velta::Platform::standardDefaults(), velta::AnimatedWallpaperManager::shared());
    QTimer::singleShot(0, &delegate, &velta::AppDelegate::applicationDidFinishLaunching);
    return app.exec();
}
