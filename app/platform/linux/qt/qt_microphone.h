#pragma once

#include "platform/microphone.h"

#include <memory>

namespace velta {

class MediaCapture;

// The desktop's default input through Qt Multimedia (PulseAudio or PipeWire's Pulse
// server), which converts to the rate asked for. Qt Multimedia is in the media plugin,
// loaded at the first start unless `Platform::prepareMicrophone()` loaded it before.
class QtMicrophone : public Microphone {
    Q_OBJECT
public:
    explicit QtMicrophone(QObject *parent = nullptr);
    ~QtMicrophone() override;

    StartResult start(int sampleRate) override;
    void stop() override;

private:
    std::unique_ptr<MediaCapture> m_input;
};

} // namespace velta
