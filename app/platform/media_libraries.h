#pragma once

#include <QByteArray>
#include <QImage>
#include <QUrl>
#include <QtPlugin>

#include <functional>
#include <memory>

namespace velta {

// A running capture (a sound input, a camera); destroying it stops it.
class MediaCapture {
public:
    virtual ~MediaCapture() = default;
};

// What the chime, the microphone and the face camera need of Qt Multimedia and the sound
// server's client libraries (a dozen libraries with the sound file codecs). A resting
// island uses none of them, so they live in a plugin of their own ("media"), loaded at
// the first chime, recording or face run. Every call belongs to the main thread but the
// sound input's, which may open on a thread of its own that runs an event loop.
class MediaLibraries {
public:
    virtual ~MediaLibraries() = default;

    // Plays the WAV at `source` (a file or a resource) on the default output; nothing
    // plays without an output. The sound stays loaded for the next time.
    virtual void playSound(const QUrl &source, float volume) = 0;

    enum class InputStart { started, unavailable, failed };
    struct SoundInput {
        // 16-bit signed mono samples in native byte order, in chunks of any length.
        std::function<void(const QByteArray &pcm)> samples;
        // The input stopped on its own (device removed, server gone).
        std::function<void()> interrupted;
    };
    // The default sound input at `sampleRate`; the callbacks run on the calling thread.
    // Destroying the capture hands over the samples still buffered, then stops. None
    // unless `result` is `started`.
    virtual std::unique_ptr<MediaCapture> openSoundInput(int sampleRate, SoundInput input, InputStart &result) = 0;

    // The default camera, about 640 × 480 where it offers that; each picture (not
    // mirrored) goes to `picture` on the calling thread. None without a camera.
    virtual std::unique_ptr<MediaCapture> openCamera(std::function<void(const QImage &picture)> picture) = 0;

    // The plugin's libraries; none when it is missing. Slow the first time in a process:
    // load it off the main thread before the first use where the feature can.
    static MediaLibraries *load();
};

} // namespace velta

#define VeltaMediaLibraries_iid "org.velta.MediaLibraries/1"
Q_DECLARE_INTERFACE(velta::MediaLibraries, VeltaMediaLibraries_iid)
