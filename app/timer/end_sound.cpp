#include "timer/end_sound.h"

#include "platform/media_libraries.h"
#include "platform/io_pool.h"
#include "platform/quit_handling.h"

#include <QCoreApplication>

namespace velta::EndSound {

void play()
{
    IoPool::shared().start([] {
        MediaLibraries *media = MediaLibraries::load(); // at once once loaded
        if (!media)
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [media] {
                media->playSound(QUrl(QStringLiteral("qrc:/velta/sounds/timer-end.wav")), 0.8f);
                // Its sound server connection must not be torn down by the library at exit.
                Platform::keepQuitWorkBeforeLateLibraries();
            },
            Qt::QueuedConnection);
    });
}

} // namespace velta::EndSound
