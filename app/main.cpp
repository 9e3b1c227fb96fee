#include "app_delegate.h"
#include "build_info.h"

#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velta"));
    QApplication::setApplicationVersion(velta::BuildInfo::version());
    // A menu-bar application: it has no main window and lives until asked to quit.
    QApplication::setQuitOnLastWindowClosed(false);

    QSystemTrayIcon tray;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray.setIcon(QIcon::fromTheme(QStringLiteral("weather-showers")));
        tray.setToolTip(QStringLiteral("Velta"));
        tray.show();
    }

    velta::AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    return app.exec();
}
