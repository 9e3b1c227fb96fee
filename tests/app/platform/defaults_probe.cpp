// Sets "cornerRadius" to 0, 1, … N-1 in one burst over the standard defaults, with the
// event loop turning between changes as under a dragged slider, prints "ready" and then
// runs like the application until it is told to quit:
//   defaults_probe N         -> waits for a signal
//   defaults_probe N quit    -> quits right after the burst
#include "platform/defaults.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/quit_handling.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    // As the program does, before anything asks for a folder.
    QString noHome;
    if (!velta::Paths::settleHome(&noHome)) {
        std::fputs(noHome.toUtf8().constData(), stderr);
        return 1;
    }
    QCoreApplication app(argc, argv);
    velta::Platform::finishCleanlyAtQuit();
    QStringList args = app.arguments();
    int n = args.value(1).toInt();
    velta::Defaults &defaults = velta::Platform::standardDefaults();
    for (int i = 0; i < n; ++i) {
        defaults.set(QStringLiteral("cornerRadius"), double(i));
        QCoreApplication::processEvents();
    }
    std::puts("ready");
    std::fflush(stdout);
    if (args.value(2) == QStringLiteral("quit"))
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    return app.exec();
}
