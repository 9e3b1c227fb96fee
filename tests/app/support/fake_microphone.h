#pragma once

#include "platform/microphone.h"

#include <QByteArray>

#include <cmath>
#include <cstdint>
#include <vector>

namespace velta::test {

// A microphone the test speaks into: feed() delivers samples as the real input would.
class FakeMicrophone : public Microphone {
public:
    StartResult answer = StartResult::started;
    bool running = false;
    int sampleRate = 0;

    // A sound server that answers only when the test lets it (open()).
    bool answersLater = false;
    bool opening = false;

    void start(int rate) override
    {
        sampleRate = rate;
        opening = true;
        if (!answersLater)
            open();
    }
    void open()
    {
        opening = false;
        running = answer == StartResult::started;
        Q_EMIT started(answer);
    }
    void stop() override
    {
        running = false;
        opening = false;
    }

    void feed(const std::vector<std::int16_t> &samples)
    {
        if (running)
            Q_EMIT this->samples(QByteArray(reinterpret_cast<const char *>(samples.data()),
                                            qsizetype(samples.size() * sizeof(std::int16_t))));
    }
};

// `seconds` of a sine at `amplitude` (0…1 of full scale).
inline std::vector<std::int16_t> sine(double seconds, int rate, double frequency = 440, double amplitude = 0.5)
{
    std::vector<std::int16_t> out(std::size_t(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::int16_t(std::lround(amplitude * 32767 * std::sin(2 * M_PI * frequency * double(i) / rate)));
    return out;
}

} // namespace velta::test
