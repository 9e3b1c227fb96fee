#pragma once

#include "platform/microphone.h"

#include <memory>

class QAudioSource;
class QIODevice;

namespace velta {

// The desktop's default input through Qt Multimedia (PulseAudio or PipeWire's Pulse
// server), which converts to the rate asked for.
class QtMicrophone : public Microphone {
    Q_OBJECT
public:
    explicit QtMicrophone(QObject *parent = nullptr);
    ~QtMicrophone() override;

    StartResult start(int sampleRate) override;
    void stop() override;

private:
    void read();

    std::unique_ptr<QAudioSource> m_source;
    QIODevice *m_io = nullptr;
};

} // namespace velta
