/*
 * Starts the application in stages, each of which can end the process with its own status before
 * the next one costs anything. The command line is read before Qt exists, so that help and version
 * work without a display, and again once QApplication has taken its own options out. After that
 * the single-instance claim decides whether this process goes on, hands its request to the running
 * copy or gives up. Only the owner builds the delegate and enters the event loop.
 */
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

// Leaves out argv[0], the program's name, so the result matches QApplication::arguments().mid(1)
// apart from Qt's options.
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

// The arguments without Qt's own options, for a reading before Qt has taken them.
QStringList withoutQtOptions(const QStringList &arguments)
{
    // These take their value from the following argument, so both are dropped: "-style fusion
    // --help" leaves "--help". The "-style=fusion" form is one argument and is matched by its
    // prefix below.
    static const QStringList withValue{
        QStringLiteral("-platform"), QStringLiteral("-platformpluginpath"), QStringLiteral("-platformtheme"),
        QStringLiteral("-plugin"),   QStringLiteral("-display"),            QStringLiteral("-qwindowgeometry"),
        QStringLiteral("-qwindowicon"), QStringLiteral("-qwindowtitle"),    QStringLiteral("-style"),
        QStringLiteral("-stylesheet"), QStringLiteral("-session"),          QStringLiteral("-name"),
        QStringLiteral("-title")};
    static const QStringList flags{QStringLiteral("-reverse"), QStringLiteral("-widgetcount"),
                                   QStringLiteral("-nograb"), QStringLiteral("-dograb"), QStringLiteral("-sync")};
    QStringList rest;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        // When such an option comes last with no value, the extra step just ends the loop.
        if (withValue.contains(a))
            ++i;
        else if (!flags.contains(a) && !a.startsWith(QStringLiteral("-platform=")) &&
                 !a.startsWith(QStringLiteral("-style=")))
            rest << a;
    }
    return rest;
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
    // Whatever is neither help nor version is reported as a usage error, with status 2 to tell it
    // from the 1 that main() returns for failures of the environment.
    print(stderr, QStringLiteral("velta: ") + line.error + QString::fromUtf8("\nPrueba «velta --help».\n"));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    velta::Platform::shareAllocatorArenas();
    // This reading is provisional, as Qt's own options are still among the arguments. Only a
    // result that Qt cannot change is acted on here.
    velta::CommandLine early = velta::CommandLine::parse(rawArguments(argc, argv));
    // Anything else not understood may still be one of Qt's own options (-platform …).
    if (early.isFinalWithoutQt())
        return answerWithoutStarting(early);

    QString noHome;
    // On failure the reason comes back in noHome, and the program stops before the instance claim,
    // which is made per home.
    if (!velta::Paths::settleHome(&noHome)) {
        print(stderr, QStringLiteral("velta: ") + noHome + u'\n');
        return 1;
    }
    // This and the display check must come before QApplication, which loads its platform plugin as
    // it is constructed.
    velta::Platform::preferX11(argc, argv);
    if (!velta::Platform::displayAvailable(argc, argv)) {
        // Qt would abort; a mistyped command line is the likelier thing to tell.
        velta::CommandLine line = velta::CommandLine::parse(withoutQtOptions(rawArguments(argc, argv)));
        if (line.action == velta::CommandLine::Action::invalid)
            return answerWithoutStarting(line);
        print(stderr, QString::fromUtf8("velta: no hay pantalla a la que conectarse (DISPLAY está vacía o su "
                                        "servidor no responde). Velta necesita una sesión gráfica: X11, o Wayland "
                                        "con XWayland.\n"));
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velta"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velta"));
    QApplication::setApplicationVersion(velta::BuildInfo::version());
    // QApplication has removed the options it recognises, so an argument still not understood here
    // is a real mistake. The first entry is the program's name.
    velta::CommandLine line = velta::CommandLine::parse(QApplication::arguments().mid(1));
    if (line.action != velta::CommandLine::Action::run)
        return answerWithoutStarting(line);

    // One copy per home: before anything opens the stored files.
    std::unique_ptr<velta::SingleInstance> instance = velta::Platform::singleInstance();
    // Being handed over counts as success, because the running copy has the request; a refusal is
    // a failure and prints its reason. The claim object stays in scope until main() returns, as
    // its signal is needed while the loop runs.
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

    // Declared after the application and the instance, so it is destroyed before both of them.
    velta::AppDelegate delegate(velta::Services::shared(), velta::Preferences::shared(),
                                velta::Platform::standardDefaults(), velta::AnimatedWallpaperManager::shared());
    QObject::connect(instance.get(), &velta::SingleInstance::requested, &delegate, &velta::AppDelegate::handleRequest);
    // A zero timer fires once the event loop runs, so launching happens inside exec(), after the
    // request signal has been connected.
    QTimer::singleShot(0, &delegate, &velta::AppDelegate::applicationDidFinishLaunching);
    const int status = app.exec();
    // Stopped as soon as the loop ends, before the delegate and the application are torn down on
    // return.
    velta::Platform::stopWatchingForStalls();
    return status;
}
