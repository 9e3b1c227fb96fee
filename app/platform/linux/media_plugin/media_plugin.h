#pragma once

#include "platform/media_libraries.h"

#include <QHash>
#include <QObject>
#include <QPointer>

class QSoundEffect;

namespace velta {

// The media plugin's root object: Qt Multimedia for the chime, the microphone and the
// camera.
class MediaPlugin final : public QObject, public MediaLibraries {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VeltaMediaLibraries_iid)
    Q_INTERFACES(velta::MediaLibraries)
public:
    void playSound(const QUrl &source, float volume) override;
    std::unique_ptr<MediaCapture> openSoundInput(int sampleRate, SoundInput input, InputStart &result) override;
    std::unique_ptr<MediaCapture> openCamera(std::function<void(const QImage &picture)> picture) override;

private:
    // Kept, so a chime is not cut off by whoever asked for it.
    QHash<QUrl, QPointer<QSoundEffect>> m_sounds;
};

} // namespace velta
