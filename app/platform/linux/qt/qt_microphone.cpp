#include "platform/linux/qt/qt_microphone.h"

#include "platform/media_libraries.h"

#include <QPointer>

namespace velta {

QtMicrophone::QtMicrophone(QObject *parent)
    : Microphone(parent)
{
}

QtMicrophone::~QtMicrophone()
{
    stop();
}

Microphone::StartResult QtMicrophone::start(int sampleRate)
{
    stop();
    MediaLibraries *media = MediaLibraries::load();
    if (!media)
        return StartResult::missingComponent;
    QPointer<QtMicrophone> self(this);
    MediaLibraries::SoundInput input{[self](const QByteArray &pcm) {
                                         if (self)
                                             Q_EMIT self->samples(pcm);
                                     },
                                     [self] {
                                         if (self)
                                             Q_EMIT self->interrupted();
                                     }};
    MediaLibraries::InputStart result = MediaLibraries::InputStart::failed;
    m_input = media->openSoundInput(sampleRate, std::move(input), result);
    switch (result) {
    case MediaLibraries::InputStart::started:
        return m_input ? StartResult::started : StartResult::failed;
    case MediaLibraries::InputStart::unavailable:
        return StartResult::unavailable;
    case MediaLibraries::InputStart::failed:
        break;
    }
    return StartResult::failed;
}

void QtMicrophone::stop()
{
    // Hands over the samples still buffered, then stops.
    m_input.reset();
}

} // namespace velta
