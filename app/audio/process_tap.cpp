#include "audio/process_tap.h"

#include "audio/spectrum_analyzer.h"
#include "platform/log.h"
#include "platform/platform.h"

#include <atomic>
#include <functional>
#include <utility>

namespace velta {

namespace {
constexpr double kFallbackRate = 48000;
} // namespace

// Analyses every cycle and, while equalizing, writes the equalized sound to the output.
// The switch flips while the route runs: the audio thread reads it once per cycle.
class AnalysingTapIO final : public TapIO {
public:
    AnalysingTapIO(SpectrumBuffer &spectrum, EqualizerDSP *equalizer)
        : m_analyzer(spectrum)
        , m_equalizer(equalizer)
    {
    }

    bool equalizing() const override { return m_equalizer.load() != nullptr; }
    void setEqualizer(EqualizerDSP *equalizer) { m_equalizer = equalizer; }

    void process(std::span<const AudioBuffer> input, std::span<const AudioBuffer> output) override
    {
        m_analyzer.process(input);
        if (EqualizerDSP *equalizer = m_equalizer.load())
            equalizer->process(input, output);
    }

private:
    SpectrumAnalyzer m_analyzer;
    std::atomic<EqualizerDSP *> m_equalizer;
};

ProcessTap::ProcessTap(PlayerProcessLookup players)
    : m_factory([players = std::move(players)] { return Platform::tapBackend(players); })
{
}

ProcessTap::ProcessTap(BackendFactory factory)
    : m_factory(std::move(factory))
{
}

ProcessTap::~ProcessTap()
{
    stop();
}

void ProcessTap::setRestWhileUnwatched(bool rest)
{
    m_restWhileUnwatched = rest;
    m_spectrum.onWatchedChanged = rest ? std::function<void()>([this] { updateResting(); }) : nullptr;
    updateResting();
}

bool ProcessTap::resting() const
{
    return m_restWhileUnwatched && !m_equalizing && !m_spectrum.watched();
}

void ProcessTap::updateResting()
{
    if (!m_bundleID)
        return;
    if (resting() && m_io) {
        // Linked to the player, the route would be woken at every cycle of the sound
        // server for levels nobody sees; the player's sound never goes through it here.
        m_backend->stop();
        m_io.reset();
        qCInfo(lcProcessTap, "Tap rests for %s", qUtf8Printable(logText(named(*m_bundleID))));
    } else if (!resting() && !m_io) {
        start(*m_bundleID, true);
    }
}

TapBackend &ProcessTap::backend()
{
    if (!m_backend) {
        m_backend = m_factory();
        m_backend->onDefaultOutputChanged = [this] { onDefaultOutputChanged(); };
        m_backend->onStreamsChanged = [this] { onStreamsChanged(); };
    }
    return *m_backend;
}

void ProcessTap::follow(const std::optional<QString> &bundleID, const std::optional<EQSettings> &equalizer)
{
    const bool wantEQ = bundleID && equalizer && equalizer->enabled;
    bool gainsChanged = false;
    if (wantEQ) {
        gainsChanged = equalizer->gains != m_gains;
        m_gains = equalizer->gains;
    }
    if (!bundleID && !m_bundleID && !m_equalizing)
        return;
    if (bundleID && m_bundleID == bundleID && wantEQ == m_equalizing) {
        if (gainsChanged)
            redesign();
        return;
    }

    if (bundleID && m_bundleID == bundleID && m_io && switchInPlace(wantEQ))
        return;

    qCInfo(lcProcessTap, "Follow %s eq=%s", qUtf8Printable(bundleID ? logText(named(*bundleID)) : QStringLiteral("nothing")),
           wantEQ ? "true" : "false");
    stop();
    m_judgeNextRetry = false;
    m_bundleID = bundleID;
    m_equalizing = wantEQ;
    if (bundleID && !resting() && !start(*bundleID, false)) {
        // A failed start leaves nothing behind but the followed player, so that the same
        // call does not start again; a new stream of the player retries.
        stop();
        m_bundleID = bundleID;
        m_equalizing = wantEQ;
    }
}

bool ProcessTap::switchInPlace(bool equalizing)
{
    if (equalizing) {
        // Designed and in the cycle before any of the player's sound reaches it.
        redesign();
        m_io->setEqualizer(&m_equalizer);
    }
    if (!backend().setEqualizing(equalizing)) {
        m_io->setEqualizer(m_equalizing ? &m_equalizer : nullptr);
        return false;
    }
    if (!equalizing)
        m_io->setEqualizer(nullptr);
    m_equalizing = equalizing;
    qCInfo(lcProcessTap, "Equalizing %s: %s", qUtf8Printable(logText(named(*m_bundleID))), equalizing ? "true" : "false");
    updateResting();
    return true;
}

bool ProcessTap::start(const QString &bundleID, bool quiet)
{
    auto io = std::make_unique<AnalysingTapIO>(m_spectrum, m_equalizing ? &m_equalizer : nullptr);
    // The filter is designed before the first cycle can reach it.
    if (m_equalizing)
        redesign();
    const TapBackend::StartResult result = backend().start(bundleID, m_equalizing, *io);
    if (std::holds_alternative<TapBackend::NotYetKnown>(result)) {
        // The retry once it is known says whether the player can be tapped.
        m_judgeNextRetry = true;
        return false;
    }
    const bool judged = !quiet || std::exchange(m_judgeNextRetry, false);
    if (const QString *failure = std::get_if<QString>(&result)) {
        if (judged)
            qCWarning(lcProcessTap, "Tap for %s unavailable: %s", qUtf8Printable(logText(named(bundleID))), qUtf8Printable(*failure));
        return false;
    }
    m_io = std::move(io);
    qCInfo(lcProcessTap, "Tap started for %s (%d processes)", qUtf8Printable(logText(named(bundleID))), std::get<int>(result));
    return true;
}

void ProcessTap::stop()
{
    if (m_backend)
        m_backend->stop();
    // The backend no longer runs the old cycle, so it can go.
    m_io.reset();
    m_bundleID.reset();
    m_spectrum.reset();
}

void ProcessTap::redesign()
{
    double rate = m_backend ? m_backend->sampleRate() : 0;
    if (!(rate > 0))
        rate = kFallbackRate;
    m_equalizer.update(m_gains, rate);
}

void ProcessTap::onDefaultOutputChanged()
{
    if (!m_bundleID)
        return;
    const QString bundle = *m_bundleID;
    std::optional<EQSettings> settings;
    if (m_equalizing)
        settings = EQSettings{true, m_gains};
    stop();
    follow(bundle, settings);
}

void ProcessTap::onStreamsChanged()
{
    if (m_bundleID && !m_io && !resting())
        start(*m_bundleID, true);
}

} // namespace velta
