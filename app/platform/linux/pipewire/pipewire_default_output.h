#pragma once

#include "platform/default_output.h"
#include "platform/folder_watcher.h"

#include <memory>

namespace velta {

// The default sink as PipeWire's session manager publishes it in the "default" metadata
// (default.audio.sink), with the sink node's properties: device.api "bluez5" marks a
// Bluetooth device, node.description is its name. PipeWire's loop runs on the Qt event
// loop of the thread that owns this object, so every event arrives there. When PipeWire
// is absent or goes away, the default is none and a new connection is tried when the
// daemon's socket appears in its folder (never on a timer: trying loads the client's
// configuration and modules each time).
class PipeWireDefaultOutput final : public DefaultOutput {
    Q_OBJECT
public:
    explicit PipeWireDefaultOutput(QObject *parent = nullptr);
    ~PipeWireDefaultOutput() override;

    void start() override;
    std::optional<Device> current() const override;

private:
public:
    struct Graph; // the connection, with what PipeWire has told so far

private:
    void connectToGraph();
    void onGraphLost();
    void onSocketFolderChanged();
    void announce();

    std::unique_ptr<Graph> m_graph;
    FolderWatcher m_socketFolder; // while there is no graph
    int m_refusals = 0; // quick tries left to a socket that is there but refused
    bool m_retryPending = false;
    bool m_started = false;
    bool m_announcePending = false;
};

} // namespace velta
