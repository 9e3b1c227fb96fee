#pragma once

#include "platform/audio_buffer.h"

#include <QString>

#include <functional>
#include <memory>
#include <span>
#include <variant>

namespace velta {

// What the audio thread does with every cycle of the tapped sound: analyse the input and,
// while equalizing, write the equalized sound to the output. Made on the main thread
// before a route starts and used by the audio thread alone until the route stops; it
// never waits.
class TapIO {
public:
    virtual ~TapIO() = default;
    virtual bool equalizing() const = 0;
    // Without equalizing the output is left as it is.
    virtual void process(std::span<const AudioBuffer> input, std::span<const AudioBuffer> output) = 0;
};

// Asks which process plays for a player (by its bundle id); `answer` gets its id, 0 when
// none is known now. The answer may come later, on the main thread.
using PlayerProcessLookup = std::function<void(const QString &bundleID, std::function<void(int pid)> answer)>;

// The sound server side of the tap: finds the followed player's output streams and
// routes them through a TapIO. Main thread only; the TapIO runs on the server's audio
// thread between start() and stop().
class TapBackend {
public:
    // Nothing can be judged yet: the player's process or the sound server's streams are
    // still being learnt. onStreamsChanged follows once they are.
    struct NotYetKnown {};
    // The number of the player's streams found, or why nothing could start
    // ("noProcess" when the player has no stream).
    using StartResult = std::variant<int, QString, NotYetKnown>;

    virtual ~TapBackend() = default;

    // Analysis leaves the player's own sound alone; equalizing takes the player's streams
    // off the default output and plays the TapIO's output there instead. Streams of the
    // player that appear later join the route.
    virtual StartResult start(const QString &bundleID, bool equalizing, TapIO &io) = 0;
    // Ends the route and gives the streams back to the default output; once it returns the
    // TapIO is no longer used. Safe in any state.
    virtual void stop() = 0;
    // Turns equalizing on or off on the running route, on the same nodes; false when
    // there is no route to change, or this backend can only start anew.
    virtual bool setEqualizing(bool) { return false; }
    // The rate of the output the route plays on; 0 when unknown.
    virtual double sampleRate() const = 0;

    // The default output changed while a route ran.
    std::function<void()> onDefaultOutputChanged;
    // A stream that may belong to a player came or went, or a player's process became
    // known: a failed start may now succeed.
    std::function<void()> onStreamsChanged;
};

} // namespace velta
