#include "timer/end_sound.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QSoundEffect>

namespace velta::EndSound {

void play()
{
    if (QMediaDevices::defaultAudioOutput().isNull())
        return;
    // One effect for the whole process, loaded on first use and kept with the
    // application, so a chime is not cut off by the object that asked for it.
    static QSoundEffect *effect = [] {
        auto *e = new QSoundEffect(QCoreApplication::instance());
        e->setSource(QUrl(QStringLiteral("qrc:/velta/sounds/timer-end.wav")));
        e->setVolume(0.8f);
        return e;
    }();
    effect->play();
}

} // namespace velta::EndSound
