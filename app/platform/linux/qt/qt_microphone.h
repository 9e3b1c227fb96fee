#pragma once

#include "platform/microphone.h"

#include <QByteArray>
#include <QThread>

#include <memory>

namespace velta {

class MediaCapture;

// The desktop's default input through Qt Multimedia (PulseAudio or PipeWire's Pulse
// server), which converts to the rate asked for. Qt Multimedia is in the media plugin,
// loaded at the first start unless `Platform::prepareMicrophone()` loaded it before.
// The input opens and runs on a thread of its own: opening waits on the sound server,
// which a busy machine makes slow. Its samples are handed over on the owner's thread.
class QtMicrophone : public Microphone {
    Q_OBJECT
public:
    explicit QtMicrophone(QObject *parent = nullptr);
    ~QtMicrophone() override;

    void start(int sampleRate) override;
    void stop() override;

private:
    QThread m_thread;
    QObject *m_context; // lives on m_thread
    // On m_thread only: the input, and while it closes, the last samples it hands over.
    std::unique_ptr<MediaCapture> m_input;
    bool m_closing = false;
    QByteArray m_last;
    // On the owner's thread: which start an answer belongs to.
    quint64 m_generation = 0;
};

} // namespace velta
