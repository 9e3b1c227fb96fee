// The tap alone in a process, so a test can kill it: follows the Music player with the
// equalizer on and the 1 kHz band at the given gain, as the application would.
//
//   tap_probe <bundle> <gain-at-1k>

#include "audio/process_tap.h"
#include "music/system_now_playing_observer.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QTimer>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    std::vector<float> gains(10, 0.0f);
    gains[5] = args[2].toFloat();
    velta::ProcessTap tap(velta::SystemNowPlayingObserver::processLookup(QDBusConnection::sessionBus()));
    tap.follow(args[1], velta::EQSettings{true, gains});
    return app.exec();
}
