#include "app_delegate.h"
#include "shell/build_info.h"
#include "shell/command_line.h"
#include "platform/idle_time.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/quit_handling.h"
#include "platform/single_instance.h"
#include "platform/window_system.h"
#include "shell/preferences.h"
#include "services/services.h"
#include "wallpapers/animated_wallpaper_manager.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

QStringList rawArguments(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

void print(std::FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

// Help and version need no display, so they are answered before Qt starts.
int answerWithoutStarting(const velta::CommandLine &line)
{
    using Action = velta::CommandLine::Action;
    if (line.action == Action::help) {
        print(stdout, velta::CommandLine::usage());
        return 0;
    }
    if (line.action == Action::version) {
        print(stdout, velta::CommandLine::versionText() + u'\n');
        return 0;
    }
    print(stderr, QStringLiteral("velta: ") + line.error + QString::fromUtf8("\nPrueba «velta --help».\n"));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    velta::Platform::shareAllocatorArenas();
    velta::CommandLine early = velta::CommandLine::parse(rawArguments(argc, argv));
    // Anything else not understood may still be one of Qt's own options (-platform …).
    if (early.isFinalWithoutQt())
        return answerWithoutStarting(early);

    QString noHome;
    if (!velta::Paths::settleHome(&noHome)) {
        print(stderr, QStringLiteral("velta: ") + noHome + u'\n');
        return 1;
    }
    velta::Platform::preferX11(argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velta"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velta"));
    QApplication::setApplicationVersion(velta::BuildInfo::version());
    velta::CommandLine line = velta::CommandLine::parse(QApplication::arguments().mid(1));
    if (line.action != velta::CommandLine::Action::run)
        return answerWithoutStarting(line);

    // One copy per home: before anything opens the stored files.
    std::unique_ptr<velta::SingleInstance> instance = velta::Platform::singleInstance();
    switch (instance->claim(line.request)) {
    case velta::SingleInstance::Claim::owned:
        break;
    case velta::SingleInstance::Claim::handedOver:
        if (line.request == velta::CommandLine::settingsRequest)
            print(stderr, QString::fromUtf8("Velta ya está en marcha: se abren sus ajustes.\n"));
        return 0;
    case velta::SingleInstance::Claim::running:
        print(stderr, instance->refusal() + u'\n');
        return 1;
    }

    // A menu-bar application: no main window, it lives until asked to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    velta::Platform::finishCleanlyAtQuit();
    velta::Platform::watchForStalls();
    velta::Platform::logWindowSystem();
    // Where the X server keeps no idle time, the desktop is asked now which service
    // tells it, so the settings know before anyone opens them.
    velta::Platform::idleTimeKnown();

    velta::AppDelegate delegate(velta::Services::shared(), velta::Preferences::shared(),
                                velta::Platform::standardDefaults(), velta::AnimatedWallpaperManager::shared());
    QObject::connect(instance.get(), &velta::SingleInstance::requested, &delegate, &velta::AppDelegate::handleRequest);
    QTimer::singleShot(0, &delegate, &velta::AppDelegate::applicationDidFinishLaunching);
    return app.exec();
}
