#include "timer/end_sound.h"

#include "platform/media_libraries.h"
#include "platform/io_pool.h"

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
            [media] { media->playSound(QUrl(QStringLiteral("qrc:/velta/sounds/timer-end.wav")), 0.8f); },
            Qt::QueuedConnection);
    });
}

} // namespace velta::EndSound
