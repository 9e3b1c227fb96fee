#pragma once

#include "private_bus.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace velta::test {

// A PipeWire of the test's own: pipewire and wireplumber (and pipewire-pulse when asked)
// in a private runtime folder with a private session bus and private state, so nothing
// reaches or remembers the machine's sound. While it lives, XDG_RUNTIME_DIR and
// PIPEWIRE_RUNTIME_DIR of the test process point at it, so code under test connects to
// it; both are restored afterwards. The constructor returns once the session manager
// has published the "default" metadata. All calls block for at most a few seconds.
class HeadlessPipeWire {
public:
    enum class Pulse { Off, On };
    // `later` only prepares the folder and the environment; launch() starts the daemons,
    // as a sound server that comes up after the program would.
    enum class Launch { now, later };
    explicit HeadlessPipeWire(Pulse pulse = Pulse::Off, Launch when = Launch::now);
    ~HeadlessPipeWire();
    HeadlessPipeWire(const HeadlessPipeWire &) = delete;
    HeadlessPipeWire &operator=(const HeadlessPipeWire &) = delete;

    bool isRunning() const { return m_error.isEmpty(); }
    // Why it is not running, with the daemons' own words.
    QString error() const { return m_error; }
    QString runtimeDir() const;
    QString busAddress() const { return m_bus.address(); }
    // Starts the daemons and waits for the session manager; false (see error()) when they
    // do not come up. Once only.
    bool launch();

    // Adds an audio sink that plays into nothing, named `name`, with further node
    // properties (e.g. {"device.api", "bluez5"}, {"node.description", "Auriculares"}),
    // and waits until it is in the graph. Returns its node id, or -1.
    int addNullSink(const QString &name, const QMap<QString, QString> &properties = {});
    // Removes a node made by addNullSink and waits until it is gone.
    bool removeNode(const QString &name);
    // Makes `name` the chosen default sink and waits until the session manager follows.
    bool setDefaultSink(const QString &name);
    // The current default sink's node name, from the "default" metadata.
    QString defaultSink() const;

    // A microphone to speak into: an audio source `source` that records whatever is
    // played into the sink `sink` (a pw-loopback that lives as long as this instance).
    // Waits until both are in the graph.
    bool addLoopbackSource(const QString &source, const QString &sink);
    // Makes `name` the chosen default source and waits until the session manager follows.
    bool setDefaultSource(const QString &name);
    // The current default source's node name, from the "default" metadata.
    QString defaultSource() const;

    // Ends one of the daemons (e.g. "pipewire-pulse") as a crash or a restart of the sound
    // server would, and waits until it is gone; false when it was not running.
    bool stopDaemon(const QString &program);

    // Runs a PipeWire tool (pw-cli, pw-metadata, pactl…) against this instance and
    // returns its standard output; nullopt when it fails or takes longer than 5 s.
    std::optional<QByteArray> run(const QString &program, const QStringList &arguments) const;

private:
    bool start(const QString &program, const QStringList &arguments);
    void stopAll();
    int nodeId(const QString &name) const;
    // Chooses the default of a kind ("sink", "source") and waits until it is in effect.
    bool setDefault(const QString &kind, const QString &name);
    QString defaultNode(const QString &kind) const;
    QString logs() const;

    QTemporaryDir m_dir;
    PrivateBus m_bus;
    QProcessEnvironment m_env;
    std::vector<std::unique_ptr<QProcess>> m_daemons;
    QHash<QByteArray, std::optional<QByteArray>> m_saved;
    QString m_error;
    Pulse m_pulse;
    bool m_prepared = false;
};

} // namespace velta::test

// Skips the test, saying why, when PipeWire cannot start on this machine.
#define VELTA_REQUIRE_PIPEWIRE(pipewire)                                                          \
    do {                                                                                          \
        if (!(pipewire).isRunning())                                                              \
            GTEST_SKIP() << "a headless PipeWire could not start: " << qPrintable((pipewire).error()); \
    } while (false)
