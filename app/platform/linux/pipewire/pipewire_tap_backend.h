#pragma once

#include "platform/tap_backend.h"

#include <QObject>

#include <memory>

namespace velta {

// The tap on PipeWire.
//
// The player's streams are the output streams (media class Stream/Output/Audio) whose
// process is the owner of the player's MPRIS name or one of its descendants; when none
// matches by process, those whose binary or application name is the owner's binary.
// One filter node of ours per player receives them, kept when the equalizer is turned on
// or off: in analysis its inputs are linked beside the player's own links, so the player
// is heard as before; while equalizing the streams
// are moved to a private null sink (the "default" metadata's target.object), its monitor
// feeds our inputs and our outputs play on the default sink. Everything we create
// belongs to our connection, so PipeWire removes it when we go, however we go, and the
// streams fall back to the default sink. Whenever the graph's links change, a stream
// with a second path to a sink (straight beside the equalizer's) loses it.
//
// Which streams are the player's is judged once per stream, from /proc, on a thread of
// its own.
//
// PipeWire's main loop runs inside Qt's event loop (its descriptor under a socket
// notifier); the filter's process callback runs on PipeWire's data thread and never
// waits. Main thread only otherwise.
class PipeWireTapBackend : public QObject, public TapBackend {
    Q_OBJECT
public:
    explicit PipeWireTapBackend(PlayerProcessLookup players, QObject *parent = nullptr);
    ~PipeWireTapBackend() override;

    StartResult start(const QString &bundleID, bool equalizing, TapIO &io) override;
    void stop() override;
    bool setEqualizing(bool equalizing) override;
    double sampleRate() const override;

    // The node names of the current route, empty when none: tests look for them.
    QString filterNodeName() const;
    QString privateSinkName() const;

    // Defined in the source file only; named here so its PipeWire callbacks can reach it.
    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace velta
