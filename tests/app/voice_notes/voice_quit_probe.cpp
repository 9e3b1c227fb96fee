// Records from the desktop's default input the way Velta does, prints "recording" once
// the recording runs, and then runs until a signal or the session ends it:
//   voice_quit_probe          -> a program without a display
//   voice_quit_probe display  -> on the X server of $DISPLAY, as Velta is
#include "platform/quit_handling.h"
#include "voice_notes/voice_note_recorder.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char *argv[])
{
    std::unique_ptr<QCoreApplication> app;
    if (argc > 1 && std::strcmp(argv[1], "display") == 0)
        app = std::make_unique<QGuiApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    velta::Platform::finishCleanlyAtQuit();
    velta::VoiceNoteRecorder recorder;
    QObject::connect(&recorder, &velta::VoiceNoteRecorder::phaseChanged, [&] {
        if (recorder.phase() == velta::VoiceNoteRecorder::Phase::recording) {
            std::puts("recording");
            std::fflush(stdout);
        } else if (recorder.phase() == velta::VoiceNoteRecorder::Phase::failed) {
            std::printf("failed: %s\n", recorder.failureMessage().toUtf8().constData());
            std::fflush(stdout);
            // A recording cut short by its input was saved: it waits for the signal too.
            if (!recorder.lastNote())
                QCoreApplication::exit(1);
        }
    });
    QTimer::singleShot(0, &recorder, &velta::VoiceNoteRecorder::toggle);
    return app->exec();
}
