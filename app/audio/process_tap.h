#pragma once

#include "audio/equalizer_dsp.h"
#include "audio/spectrum_buffer.h"
#include "platform/tap_backend.h"
#include "models/eq_settings.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velta {

class AnalysingTapIO;

// Routes the followed player's sound through the spectrum analyser and, while the
// equalizer is on, through the equalizer instead of straight to the output.
//
// Only a change of player rebuilds the route; the on/off switch changes the running
// route in place where the backend can (one filter node per player, however quickly it
// is toggled), and new gains alone redesign the filter in place. A change of the default output rebuilds with the same
// mode and gains. A start that finds no stream of the player is tried again whenever the
// sound server gains or loses a stream, as players often open theirs after they say they
// play. Main thread only.
class ProcessTap {
public:
    using BackendFactory = std::function<std::unique_ptr<TapBackend>()>;

    // The platform's backend, made at the first start, learning each player's process
    // from `players`.
    explicit ProcessTap(PlayerProcessLookup players);
    // Tests hand in their own backend.
    explicit ProcessTap(BackendFactory factory);
    ~ProcessTap();
    ProcessTap(const ProcessTap &) = delete;
    ProcessTap &operator=(const ProcessTap &) = delete;

    // Follow `bundleID` (none = follow nothing) with these equalizer settings.
    void follow(const std::optional<QString> &bundleID, const std::optional<EQSettings> &equalizer);
    void stop();
    // Whether the route rests (is taken down, the player still followed) while no view
    // shows the spectrum and the equalizer is off; it starts again once one does. Off by
    // default: the levels are then always kept up.
    void setRestWhileUnwatched(bool rest);

    // How the log names a followed player, for a person reading it: the identifier
    // itself when unset.
    std::function<QString(const QString &bundleID)> nameOf;

    SpectrumBuffer &spectrum() { return m_spectrum; }
    EqualizerDSP &equalizer() { return m_equalizer; }
    const std::optional<QString> &bundleID() const { return m_bundleID; }
    bool equalizing() const { return m_equalizing; }
    const std::vector<float> &gains() const { return m_gains; }
    // Whether a route runs now (false while idle, resting or after a failed start).
    bool running() const { return m_io != nullptr; }

private:
    TapBackend &backend();
    QString named(const QString &bundleID) const { return nameOf ? nameOf(bundleID) : bundleID; }
    bool start(const QString &bundleID, bool quiet);
    // Turns equalizing on or off on the running route; false when the backend cannot.
    bool switchInPlace(bool equalizing);
    void redesign();
    void onDefaultOutputChanged();
    void onStreamsChanged();
    bool resting() const;
    void updateResting();

    SpectrumBuffer m_spectrum;
    EqualizerDSP m_equalizer;
    std::optional<QString> m_bundleID;
    bool m_equalizing = false;
    std::vector<float> m_gains;
    std::unique_ptr<AnalysingTapIO> m_io;
    // A start waited for the player's process to be known: the next retry logs its failure.
    bool m_judgeNextRetry = false;
    bool m_restWhileUnwatched = false;
    BackendFactory m_factory;
    std::unique_ptr<TapBackend> m_backend;
};

} // namespace velta
