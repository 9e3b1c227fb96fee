#pragma once

#include <QByteArray>
#include <QObject>

namespace velta {

// The default audio input as a stream of 16-bit signed mono samples in native byte
// order. Samples arrive on the thread that owns the object, in chunks of any length.
class Microphone : public QObject {
    Q_OBJECT
public:
    enum class StartResult {
        started,
        // No input device, or the system refused it.
        unavailable,
        // A device exists but would not start.
        failed,
        // Velta's sound component (the media plugin) is missing.
        missingComponent,
    };

    using QObject::QObject;

    // Starts the input; `started` tells how, from inside the call or later (opening may wait
    // on the sound server). A stop() before it comes cancels it: it never comes.
    virtual void start(int sampleRate) = 0;
    // Hands over the samples still buffered, then stops.
    virtual void stop() = 0;

Q_SIGNALS:
    void started(Microphone::StartResult result);
    void samples(const QByteArray &pcm);
    // The input stopped on its own (device removed, server gone).
    void interrupted();
};

} // namespace velta
